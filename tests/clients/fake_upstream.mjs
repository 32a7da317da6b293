// A fake model endpoint that answers like the two providers and records what it received.
// The model name picks the answer, so one instance serves every case.

import http from 'node:http';

export const MODELS = {
  answer: 'fake-answer', // text, then a tool call whose arguments are split over events
  rateLimited: 'fake-rate-limited',
  flaky: 'fake-flaky', // answers the first request of each credential with a 429, later ones as `answer`
  unauthorized: 'fake-unauthorized',
  echoSecret: 'fake-echo-secret', // says back the placeholder it received, split over events
  stall: 'fake-stall', // starts a stream and never ends it
};

export const ANSWER_TEXT = ['Checking', ' the weather', ' for you.'];
const TOOL_ARGUMENT_PIECES = ['{"ci', 'ty": "Par', 'is"}'];
const CREATED = 1700000000;
const PLACEHOLDER = /\[REDACTED_SECRET_\d+\]/;

const ERRORS = {
  openai: {
    429: {
      error: {
        message: 'Rate limit reached for requests. Please try again in 7s.',
        type: 'requests',
        param: null,
        code: 'rate_limit_exceeded',
      },
    },
    401: {
      error: {
        message: 'Incorrect API key provided.',
        type: 'invalid_request_error',
        param: null,
        code: 'invalid_api_key',
      },
    },
  },
  anthropic: {
    429: { type: 'error', error: { type: 'rate_limit_error', message: 'Number of requests has exceeded your rate limit.' } },
    401: { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } },
  },
};

export function errorBody(dialect, status) {
  return ERRORS[dialect][status];
}

function messageText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((part) => part?.text ?? '').join('');
  return '';
}

// What the fake says back in the echo case: the first placeholder of the prompt, cut in three.
function echoPieces(messages) {
  const found = (messages ?? []).map((m) => messageText(m.content)).join('\n').match(PLACEHOLDER);
  if (!found) return ['no placeholder arrived'];
  const p = found[0];
  return ['Your key is ', p.slice(0, 4), p.slice(4, 12), p.slice(12), '.'];
}

function sse(res, event, data) {
  res.write((event ? `event: ${event}\n` : '') + `data: ${JSON.stringify(data)}\n\n`);
}

function openaiChunk(model, delta, finishReason, withUsage) {
  const chunk = {
    id: 'chatcmpl-fake1',
    object: 'chat.completion.chunk',
    created: CREATED,
    model,
    system_fingerprint: 'fp_fake',
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
  };
  if (withUsage) chunk.usage = null;
  return chunk;
}

export const USAGE = { input: 31, output: 12 };
const OPENAI_USAGE = { prompt_tokens: USAGE.input, completion_tokens: USAGE.output, total_tokens: USAGE.input + USAGE.output };
const ANTHROPIC_USAGE = { input_tokens: USAGE.input, output_tokens: USAGE.output };

function openaiStream(res, body, stall) {
  const withUsage = body.stream_options?.include_usage === true;
  const chunk = (delta, finish = null) => sse(res, null, openaiChunk(body.model, delta, finish, withUsage));
  chunk({ role: 'assistant', content: '', refusal: null });
  if (stall) {
    chunk({ content: 'This answer never ends' });
    return;
  }
  const echo = body.model === MODELS.echoSecret;
  for (const piece of echo ? echoPieces(body.messages) : ANSWER_TEXT) chunk({ content: piece });
  if (!echo) {
    chunk({
      tool_calls: [{ index: 0, id: 'call_fake1', type: 'function', function: { name: 'get_weather', arguments: '' } }],
    });
    for (const piece of TOOL_ARGUMENT_PIECES) chunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] });
  }
  chunk({}, echo ? 'stop' : 'tool_calls');
  if (withUsage) {
    sse(res, null, {
      id: 'chatcmpl-fake1',
      object: 'chat.completion.chunk',
      created: CREATED,
      model: body.model,
      system_fingerprint: 'fp_fake',
      choices: [],
      usage: OPENAI_USAGE,
    });
  }
  res.end('data: [DONE]\n\n');
}

function openaiBuffered(body) {
  return {
    id: 'chatcmpl-fake2',
    object: 'chat.completion',
    created: CREATED,
    model: body.model,
    system_fingerprint: 'fp_fake',
    choices: [
      {
        index: 0,
        message: { role: 'assistant', content: ANSWER_TEXT.join(''), refusal: null, annotations: [] },
        logprobs: null,
        finish_reason: 'stop',
      },
    ],
    usage: OPENAI_USAGE,
  };
}

function anthropicStream(res, body, stall) {
  sse(res, 'message_start', {
    type: 'message_start',
    message: {
      id: 'msg_fake1',
      type: 'message',
      role: 'assistant',
      model: body.model,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: { input_tokens: ANTHROPIC_USAGE.input_tokens, output_tokens: 1 },
    },
  });
  sse(res, 'content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  sse(res, 'ping', { type: 'ping' });
  if (stall) {
    sse(res, 'content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'This answer never ends' } });
    return;
  }
  const echo = body.model === MODELS.echoSecret;
  for (const text of echo ? echoPieces(body.messages) : ANSWER_TEXT) {
    sse(res, 'content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } });
  }
  sse(res, 'content_block_stop', { type: 'content_block_stop', index: 0 });
  if (!echo) {
    sse(res, 'content_block_start', {
      type: 'content_block_start',
      index: 1,
      content_block: { type: 'tool_use', id: 'toolu_fake1', name: 'get_weather', input: {} },
    });
    for (const partial_json of ['', ...TOOL_ARGUMENT_PIECES]) {
      sse(res, 'content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json } });
    }
    sse(res, 'content_block_stop', { type: 'content_block_stop', index: 1 });
  }
  sse(res, 'message_delta', {
    type: 'message_delta',
    delta: { stop_reason: echo ? 'end_turn' : 'tool_use', stop_sequence: null },
    usage: { output_tokens: ANTHROPIC_USAGE.output_tokens },
  });
  sse(res, 'message_stop', { type: 'message_stop' });
  res.end();
}

function anthropicBuffered(body) {
  return {
    id: 'msg_fake2',
    type: 'message',
    role: 'assistant',
    model: body.model,
    content: [{ type: 'text', text: ANSWER_TEXT.join('') }],
    stop_reason: 'end_turn',
    stop_sequence: null,
    usage: ANTHROPIC_USAGE,
  };
}

const ROUTES = {
  '/v1/chat/completions': { dialect: 'openai', stream: openaiStream, buffered: openaiBuffered },
  '/v1/messages': { dialect: 'anthropic', stream: anthropicStream, buffered: anthropicBuffered },
};

export class FakeUpstream {
  constructor() {
    this.received = []; // { url, headers, body } in arrival order
    this.stalled = []; // one entry per stalled answer: { closed: Promise } that settles when its connection goes
    this.limitedOnce = new Set(); // credentials whose first flaky request was refused
    this.server = http.createServer((req, res) => this.#handle(req, res));
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // Requests that carried the given text somewhere in their body.
  receivedWith(marker) {
    return this.received.filter((r) => r.raw.includes(marker));
  }

  // Requests that carried all the given headers with these values.
  receivedWithHeaders(headers) {
    return this.received.filter((r) => Object.entries(headers).every(([k, v]) => r.headers[k] === v));
  }

  #handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {
        // recorded as it came; answered 400 below
      }
      this.received.push({ url: req.url, headers: req.headers, raw, body });
      this.#answer(req, res, body);
    });
  }

  #answer(req, res, body) {
    const route = ROUTES[req.url];
    if (!route || !body) {
      res.writeHead(route ? 400 : 404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'fake upstream cannot answer this', type: 'invalid_request_error' } }));
      return;
    }
    let status = { [MODELS.rateLimited]: 429, [MODELS.unauthorized]: 401 }[body.model];
    if (body.model === MODELS.flaky) {
      const credential = req.headers.authorization ?? req.headers['x-api-key'];
      if (!this.limitedOnce.has(credential)) {
        this.limitedOnce.add(credential);
        status = 429;
      }
    }
    if (status) {
      const headers = { 'content-type': 'application/json', 'x-request-id': 'req_fake' };
      // The flaky refusal leaves the wait to the library's own back-off, under a second.
      if (status === 429 && body.model === MODELS.rateLimited) headers['retry-after'] = '7';
      res.writeHead(status, headers);
      res.end(JSON.stringify(errorBody(route.dialect, status)));
      return;
    }
    if (!body.stream) {
      res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req_fake' });
      res.end(JSON.stringify(route.buffered(body)));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const stall = body.model === MODELS.stall;
    if (stall) this.stalled.push({ closed: new Promise((resolve) => res.on('close', resolve)) });
    route.stream(res, body, stall);
  }
}
