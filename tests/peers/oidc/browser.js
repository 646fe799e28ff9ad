// Stands in for the person at the browser: given the verification URL the
// CLI opens (as xdg-open would get it), approves its user code through the
// provider harness's test-only hook.
const target = new URL(process.argv[2]);
const userCode = target.searchParams.get('user_code');
const hook = new URL('/harness/approve', target.origin);
hook.searchParams.set('user_code', userCode || '');
const res = await fetch(hook, { method: 'POST' });
process.exit(res.ok ? 0 : 1);
