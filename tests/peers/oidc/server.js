// A real OpenID provider (oidc-provider) for the login tests, with the
// realm's endpoint paths, the device flow, client credentials, refresh
// tokens, revocation and JWT access tokens carrying preferred_username and
// organization.
//
// Started by the C++ tests; prints "PORT <n>" on standard output once it
// listens on 127.0.0.1 (port chosen by the kernel) and runs until killed.
//
// Test-only hooks (no real provider has them):
//   POST /harness/approve?user_code=XXXX-XXXX   approves a pending device
//        login as the account of /harness/account (stands in for the person
//        in the browser; a fake xdg-open calls it with the URL it was given)
//   POST /harness/account?sub=&username=&org=&org_id=   the account to approve as
//   GET  /harness/stats    counts of requests per endpoint, as JSON
import crypto from 'node:crypto';
import http from 'node:http';

import Provider from 'oidc-provider';

const REALM = '/realms/tavri/protocol/openid-connect';
const RESOURCE = 'urn:tavri:gateway';
const CLIENT_ID = 'tavri-cli';
export const SA_ID = 'ci-runner';
export const SA_SECRET = 'ci-runner-secret';
const SA_ORG = { name: 'Builders', id: 'org-sa-7' };

let account = { sub: 'u-1', username: 'alice', org: 'Acme', org_id: 'org-42' };
const accounts = new Map();
const stats = {};

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}/realms/tavri`;

const signingKey = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });

function organizationClaim(name, id) {
  return name ? { [name]: { id } } : undefined;
}

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: CLIENT_ID,
      token_endpoint_auth_method: 'none',
      grant_types: ['urn:ietf:params:oauth:grant-type:device_code', 'refresh_token'],
      response_types: [],
      redirect_uris: [],
    },
    {
      client_id: SA_ID,
      client_secret: SA_SECRET,
      token_endpoint_auth_method: 'client_secret_post',
      grant_types: ['client_credentials'],
      response_types: [],
      redirect_uris: [],
    },
  ],
  jwks: { keys: [{ ...signingKey, use: 'sig', kid: 'harness' }] },
  cookies: { keys: [crypto.randomBytes(32).toString('hex')] },
  scopes: ['openid', 'offline_access', 'profile', 'email', 'organization', 'api'],
  claims: { openid: ['sub'], profile: ['preferred_username'], email: ['email'], organization: ['organization'] },
  routes: {
    device_authorization: `${REALM}/auth/device`,
    token: `${REALM}/token`,
    revocation: `${REALM}/revoke`,
    code_verification: '/device',
  },
  features: {
    devInteractions: { enabled: false },
    deviceFlow: { enabled: true },
    clientCredentials: { enabled: true },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: async () => RESOURCE,
      useGrantedResource: async () => true,
      getResourceServerInfo: async () => ({
        scope: 'api',
        audience: RESOURCE,
        accessTokenFormat: 'jwt',
        accessTokenTTL: 300,
        jwt: { sign: { alg: 'RS256' } },
      }),
    },
  },
  ttl: { DeviceCode: 600, RefreshToken: 86400, AccessToken: 300, ClientCredentials: 300, Grant: 86400 },
  issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
  expiresWithSession: async () => false,
  findAccount: async (_ctx, sub) => {
    const a = accounts.get(sub);
    if (!a) return undefined;
    return { accountId: sub, claims: async () => ({ sub, preferred_username: a.username }) };
  },
  extraTokenClaims: async (_ctx, token) => {
    if (token.accountId) {
      const a = accounts.get(token.accountId);
      if (!a) return undefined;
      return { preferred_username: a.username, organization: organizationClaim(a.org, a.org_id) };
    }
    if (token.clientId === SA_ID) return { organization: organizationClaim(SA_ORG.name, SA_ORG.id) };
    return undefined;
  },
});

// A short polling interval keeps the tests quick (the CLI honours it).
provider.on('device_authorization.success', (ctx) => {
  ctx.body.interval = 1;
});

async function approve(userCode) {
  const code = await provider.DeviceCode.findByUserCode(userCode.replace(/[^A-Z]/gi, '').toUpperCase());
  if (!code) return false;
  accounts.set(account.sub, { ...account });
  const grant = new provider.Grant({ accountId: account.sub, clientId: code.clientId });
  const scope = code.params.scope || 'openid';
  grant.addOIDCScope(scope);
  grant.addResourceScope(RESOURCE, 'api');
  const grantId = await grant.save();
  Object.assign(code, {
    accountId: account.sub,
    grantId,
    authTime: Math.floor(Date.now() / 1000),
    scope: `${scope} api`,
    resource: RESOURCE,
  });
  await code.save();
  return true;
}

const callback = provider.callback();
server.on('request', async (req, res) => {
  const url = new URL(req.url, issuer);
  const key = url.pathname.startsWith(REALM) ? url.pathname.slice(REALM.length + 1) : url.pathname;
  stats[key] = (stats[key] || 0) + 1;
  if (url.pathname === '/harness/approve' && req.method === 'POST') {
    const ok = await approve(url.searchParams.get('user_code') || '');
    res.writeHead(ok ? 204 : 404).end();
    return;
  }
  if (url.pathname === '/harness/account' && req.method === 'POST') {
    account = {
      sub: url.searchParams.get('sub') || account.sub,
      username: url.searchParams.get('username'),
      org: url.searchParams.get('org'),
      org_id: url.searchParams.get('org_id'),
    };
    res.writeHead(204).end();
    return;
  }
  if (url.pathname === '/harness/stats') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(stats));
    return;
  }
  callback(req, res);
});

process.stdout.write(`PORT ${port}\n`);
process.on('SIGTERM', () => process.exit(0));
