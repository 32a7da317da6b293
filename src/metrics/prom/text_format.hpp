#pragma once
// The Prometheus text exposition format, version 0.0.4.

#include <span>
#include <string>

#include "metrics/prom/sample.hpp"

namespace metrics::prom {

// Appends the families in the order given: HELP and TYPE lines, then one line per
// counter or gauge series, or bucket, "+Inf", "_sum" and "_count" lines per histogram
// series. Whole numbers have no fraction, no number has an exponent.
void encode_text(std::string& out, std::span<const GatheredFamily> families);

}  // namespace metrics::prom
