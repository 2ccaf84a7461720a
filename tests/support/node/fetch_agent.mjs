// An agent written for Node: the global fetch through an undici ProxyAgent,
// trusting the proxy's CA file for the tunnelled TLS.
//
// Usage: node fetch_agent.mjs userinfo|token PROXY_URL CA_FILE TARGET_URL [HEADER: VALUE ...]
// "userinfo" leaves the credentials in the proxy URL, as HTTPS_PROXY holds them;
// "token" moves them into ProxyAgent's token option instead.
// Prints "status: N", a blank line, then the response body as received.
import { readFileSync } from 'node:fs';
import { ProxyAgent } from 'undici';

const [auth, proxy, caFile, target, ...headerArgs] = process.argv.slice(2);
const ca = readFileSync(caFile, 'utf8');

const options = { uri: proxy, requestTls: { ca }, proxyTls: { ca } };
if (auth === 'token') {
  const url = new URL(proxy);
  const pair = `${decodeURIComponent(url.username)}:${decodeURIComponent(url.password)}`;
  url.username = '';
  url.password = '';
  options.uri = url.href;
  options.token = `Basic ${Buffer.from(pair).toString('base64')}`;
}
const agent = new ProxyAgent(options);

const headers = {};
for (const header of headerArgs) {
  const colon = header.indexOf(':');
  headers[header.slice(0, colon).trim()] = header.slice(colon + 1).trim();
}

try {
  const response = await fetch(target, { dispatcher: agent, headers, signal: AbortSignal.timeout(20000) });
  const body = Buffer.from(await response.arrayBuffer());
  process.stdout.write(`status: ${response.status}\n\n`);
  process.stdout.write(body);
} finally {
  await agent.close();
}
