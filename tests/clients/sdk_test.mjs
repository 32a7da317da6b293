// The official client libraries of both dialects against the built proxy and a fake upstream.
// Usage: node sdk_test.mjs --binary PATH/palvo-proxy
// Exits 77 (skipped) when this node cannot run the libraries or they are not installed.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import { ANSWER_TEXT, FakeUpstream, MODELS, USAGE, errorBody } from './fake_upstream.mjs';
import { ProxyProcess, waitFor, within } from './proxy_process.mjs';

const SKIP = 77;
const binaryArg = process.argv.indexOf('--binary');
if (binaryArg < 0 || !process.argv[binaryArg + 1]) {
  console.error('usage: node sdk_test.mjs --binary PATH');
  process.exit(2);
}
const BINARY = process.argv[binaryArg + 1];

if (Number(process.versions.node.split('.')[0]) < 18) {
  console.log(`skipped: node ${process.versions.node} is older than 18`);
  process.exit(SKIP);
}
let sdk;
try {
  const [openai, openaiStream, anthropic, anthropicStream] = await Promise.all([
    import('openai'),
    import('openai/lib/ChatCompletionStream'),
    import('@anthropic-ai/sdk'),
    import('@anthropic-ai/sdk/lib/MessageStream'),
  ]);
  sdk = {
    OpenAI: openai.default,
    ChatCompletionStream: openaiStream.ChatCompletionStream,
    Anthropic: anthropic.default,
    MessageStream: anthropicStream.MessageStream,
  };
} catch (e) {
  // Only a missing install skips; libraries that are there and fail to load are a failure.
  if (e.code !== 'ERR_MODULE_NOT_FOUND') throw e;
  console.log(`skipped: the client libraries are not installed (npm ci in tests/clients): ${e.message}`);
  process.exit(SKIP);
}

// No tight bounds anywhere: the sanitizer build is slow and the machine is shared.
const REQUEST_TIMEOUT_MS = 120_000;
const CASE_TIMEOUT_MS = 300_000;

const ERROR_NAMES = { 429: 'RateLimitError', 401: 'AuthenticationError' };
const fresh = (what) => `${what}-${randomBytes(6).toString('hex')}`;

// One adapter per dialect: how its library is built, called and its assembled answer read.
// Credentials and base URLs are all given, so none is taken from the environment.
const DIALECTS = {
  openai: {
    client: (base, apiKey, options = { maxRetries: 0 }) =>
      new sdk.OpenAI({ baseURL: `${base}/v1`, apiKey, organization: null, project: null, timeout: REQUEST_TIMEOUT_MS, ...options }),
    create: (client, params) =>
      client.chat.completions.create({
        messages: params.messages ?? [{ role: 'user', content: params.prompt }],
        ...params.settings,
        model: params.model,
        stream: params.stream,
      }),
    assemble: (stream) => sdk.ChatCompletionStream.fromReadableStream(stream.toReadableStream()).finalChatCompletion(),
    text: (answer) => answer.choices[0].message.content,
    toolInput: (answer) => JSON.parse(answer.choices[0].message.tool_calls[0].function.arguments),
    usage: (answer) => [answer.usage.prompt_tokens, answer.usage.completion_tokens],
    credentialHeaders: (apiKey) => ({ authorization: `Bearer ${apiKey}` }),
    settings: {
      tools: [
        {
          type: 'function',
          function: {
            name: 'get_weather',
            description: 'Weather of a city',
            parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
          },
        },
      ],
      tool_choice: 'auto',
      parallel_tool_calls: false,
      temperature: 0.25,
      top_p: 0.5,
      max_tokens: 300,
      stop: ['END'],
      seed: 7,
      user: 'client-test',
      stream_options: { include_usage: true },
    },
    secret: () => `sk-${randomBytes(18).toString('hex')}`,
    errorClass: (name) => sdk.OpenAI[name],
  },
  anthropic: {
    client: (base, apiKey, options = { maxRetries: 0 }) =>
      new sdk.Anthropic({ baseURL: base, apiKey, authToken: null, timeout: REQUEST_TIMEOUT_MS, ...options }),
    create: (client, params) =>
      client.messages.create({
        max_tokens: 64,
        messages: params.messages ?? [{ role: 'user', content: params.prompt }],
        ...params.settings,
        model: params.model,
        stream: params.stream,
      }),
    assemble: (stream) => sdk.MessageStream.fromReadableStream(stream.toReadableStream()).finalMessage(),
    text: (answer) => answer.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    toolInput: (answer) => answer.content.find((b) => b.type === 'tool_use').input,
    usage: (answer) => [answer.usage.input_tokens, answer.usage.output_tokens],
    credentialHeaders: (apiKey) => ({ 'x-api-key': apiKey, 'anthropic-version': '2023-06-01' }),
    settings: {
      system: [{ type: 'text', text: 'Answer in one sentence.' }],
      tools: [
        {
          name: 'get_weather',
          description: 'Weather of a city',
          input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
        },
      ],
      tool_choice: { type: 'auto' },
      temperature: 0.25,
      top_p: 0.5,
      top_k: 20,
      max_tokens: 300,
      stop_sequences: ['END'],
      metadata: { user_id: 'client-test' },
    },
    secret: () => `sk-ant-api03-${randomBytes(18).toString('hex')}`,
    errorClass: (name) => sdk.Anthropic[name],
  },
};

let fake;
let proxy;

before(async () => {
  fake = await new FakeUpstream().start();
  proxy = await new ProxyProcess(BINARY, fake.url).start();
});

after(async () => {
  if (proxy?.running()) await proxy.stop();
  await fake?.stop();
});

// A streamed call, read to its end and assembled by the library itself.
async function streamed(d, client, params) {
  const { data, response } = await d.create(client, { ...params, stream: true }).withResponse();
  return { response, answer: await d.assemble(data) };
}

// Each case has its own credential, so its own client scope, and its own prompt, so its own cache key.
function caseClients(d) {
  const apiKey = fresh('test-key');
  return { apiKey, direct: d.client(fake.url, apiKey), proxied: d.client(proxy.url, apiKey) };
}

for (const [name, d] of Object.entries(DIALECTS)) {
  test(`${name}: a buffered create gives the same object as the upstream's`, { timeout: CASE_TIMEOUT_MS }, async () => {
    const { direct, proxied } = caseClients(d);
    const params = { model: MODELS.answer, prompt: fresh('buffered'), stream: false };
    const want = await d.create(direct, params);
    const got = await d.create(proxied, params);
    assert.equal(typeof got, 'object', `the library got ${typeof got}: ${String(got).slice(0, 200)}`);
    assert.deepEqual(got, want);
    assert.equal(d.text(got), ANSWER_TEXT.join(''));
  });

  test(`${name}: streamed text and tool calls equal the direct answer`, { timeout: CASE_TIMEOUT_MS }, async () => {
    const { direct, proxied } = caseClients(d);
    const params = { model: MODELS.answer, prompt: fresh('streamed'), settings: d.settings };
    const want = (await streamed(d, direct, params)).answer;
    const got = (await streamed(d, proxied, params)).answer;
    assert.deepEqual(got, want);
    assert.equal(d.text(got), ANSWER_TEXT.join(''));
    assert.deepEqual(d.toolInput(got), { city: 'Paris' });
    assert.deepEqual(d.usage(got), [USAGE.input, USAGE.output]);
  });

  test(`${name}: the second identical stream is a HIT with the same assembled result`, { timeout: CASE_TIMEOUT_MS }, async () => {
    // A proxy of its own: no store of an earlier case can be mistaken for this one's.
    const own = await new ProxyProcess(BINARY, fake.url).start();
    try {
      const client = d.client(own.url, fresh('test-key'));
      const prompt = fresh('repeated');
      const params = { model: MODELS.answer, prompt, settings: d.settings };

      const first = await streamed(d, client, params);
      assert.equal(first.response.headers.get('x-quorvanel-cache'), null);
      // The entry is written in the background after the stream ended.
      await waitFor(
        'the completed stream to be stored',
        async () => (await own.metric('palvo_cache_stores_total', { provider: name })) === 1,
        REQUEST_TIMEOUT_MS,
      );

      const second = await streamed(d, client, params);
      assert.equal(second.response.headers.get('x-quorvanel-cache'), 'HIT');
      assert.deepEqual(second.answer, first.answer);
      assert.equal(fake.receivedWith(prompt).length, 1, 'the hit must not reach the upstream');
    } finally {
      await own.stop();
    }
  });

  test(`${name}: tools and settings reach the upstream`, { timeout: CASE_TIMEOUT_MS }, async () => {
    const { apiKey, proxied } = caseClients(d);
    const prompt = fresh('settings');
    await streamed(d, proxied, { model: MODELS.answer, prompt, settings: d.settings });
    const [received] = fake.receivedWith(prompt);
    assert.ok(received, 'the upstream got no request');
    const lost = Object.keys(d.settings).filter((key) => !isDeepStrictEqual(received.body[key], d.settings[key]));
    assert.deepEqual(lost, [], `members that did not arrive as sent; the upstream got ${received.raw}`);
    assert.equal(received.body.stream, true);
    for (const [header, value] of Object.entries(d.credentialHeaders(apiKey))) {
      assert.equal(received.headers[header], value, `header "${header}"`);
    }
  });

  // 429 on the buffered road, 401 on the streamed one.
  for (const { status, stream, model } of [
    { status: 429, stream: false, model: MODELS.rateLimited },
    { status: 401, stream: true, model: MODELS.unauthorized },
  ]) {
    const errorName = ERROR_NAMES[status];
    test(`${name}: a ${status} ${stream ? 'on a stream' : 'buffered'} surfaces as the library's ${errorName}`, { timeout: CASE_TIMEOUT_MS }, async () => {
      const { proxied } = caseClients(d);
      const prompt = fresh('error');
      await assert.rejects(
        async () => {
          const answer = await d.create(proxied, { model, prompt, stream });
          if (stream) for await (const event of answer) void event;
        },
        (err) => {
          assert.ok(err instanceof d.errorClass(errorName), `got ${err?.constructor?.name}: ${err?.message}`);
          assert.equal(err.status, status);
          assert.ok(err.message.includes(errorBody(name, status).error.message), err.message);
          return true;
        },
      );
      assert.equal(fake.receivedWith(prompt).length, 1);
    });
  }

  // The library's own retry sends the same request again: the upstream must get the
  // question whole both times, not compared with the attempt before.
  test(`${name}: a request retried after a 429 reaches the upstream whole each time`, { timeout: CASE_TIMEOUT_MS }, async () => {
    const apiKey = fresh('test-key');
    const client = d.client(proxy.url, apiKey, {}); // the library's default retries
    const prompt = `${fresh('retried')}: what is the weather in Paris?`;
    const answer = await d.create(client, { model: MODELS.flaky, prompt, stream: false });
    assert.equal(d.text(answer), ANSWER_TEXT.join(''));
    const attempts = fake.receivedWithHeaders(d.credentialHeaders(apiKey));
    assert.equal(attempts.length, 2, 'one refused attempt and one retry');
    for (const { body, raw } of attempts) assert.deepEqual(body.messages, [{ role: 'user', content: prompt }], raw);
  });

  test(`${name}: turn 2 without a system prompt still carries turn 1's question`, { timeout: CASE_TIMEOUT_MS }, async () => {
    const { apiKey, proxied } = caseClients(d);
    const question = `${fresh('turn-1')}: what is the weather in Paris?\n\nAnswer in one word.`;
    const first = await d.create(proxied, { model: MODELS.answer, prompt: question, stream: false });
    const messages = [
      { role: 'user', content: question },
      { role: 'assistant', content: d.text(first) },
      { role: 'user', content: 'And in Rome?\n\nAnswer in one word.' },
    ];
    await d.create(proxied, { model: MODELS.answer, messages, stream: false });
    const [, turn2] = fake.receivedWithHeaders(d.credentialHeaders(apiKey));
    assert.ok(turn2, 'the upstream got no second turn');
    assert.equal(turn2.body.system, undefined, turn2.raw);
    // Only the block turn 1 already holds is left out of the new question.
    assert.deepEqual(turn2.body.messages, [messages[0], messages[1], { role: 'user', content: 'And in Rome?' }], turn2.raw);
  });

  test(`${name}: a secret split over events comes back whole`, { timeout: CASE_TIMEOUT_MS }, async () => {
    const { proxied } = caseClients(d);
    const secret = d.secret();
    const nonce = fresh('secret');
    const { answer } = await streamed(d, proxied, { model: MODELS.echoSecret, prompt: `${nonce}: my key is ${secret} - say it back.` });
    const [received] = fake.receivedWith(nonce);
    assert.ok(received, 'the upstream got no request');
    assert.ok(!received.raw.includes(secret), 'the secret reached the upstream');
    assert.match(received.raw, /\[REDACTED_SECRET_1\]/);
    assert.equal(d.text(answer), `Your key is ${secret}.`);
  });
}

test('an aborted stream leaves the proxy healthy', { timeout: CASE_TIMEOUT_MS }, async () => {
  const d = DIALECTS.openai;
  const { proxied } = caseClients(d);
  const stalledBefore = fake.stalled.length;
  const stream = await d.create(proxied, { model: MODELS.stall, prompt: fresh('aborted'), stream: true });
  for await (const chunk of stream) {
    if (chunk.choices[0]?.delta?.content) break; // leaving the loop aborts the request
  }
  assert.equal(fake.stalled.length, stalledBefore + 1);
  await within('the proxy to drop its upstream call', fake.stalled.at(-1).closed, REQUEST_TIMEOUT_MS);

  assert.ok(proxy.running(), 'the proxy exited');
  assert.equal((await fetch(`${proxy.url}/healthz`)).status, 200);
  const { answer } = await streamed(d, proxied, { model: MODELS.answer, prompt: fresh('after-abort') });
  assert.equal(d.text(answer), ANSWER_TEXT.join(''));
});

test('the proxy stops cleanly after the clients\' traffic', { timeout: CASE_TIMEOUT_MS }, async () => {
  const { code, signal } = await proxy.stop();
  assert.doesNotMatch(proxy.stderr, /AddressSanitizer|LeakSanitizer|runtime error:/);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, proxy.stderr);
});
