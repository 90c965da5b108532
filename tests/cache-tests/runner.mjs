// Runs the shared HTTP cache-tests suite against a base URL (the shim in front of the origin) and
// judges it as a private cache: the tests the suite runs for a browser's cache (a private one),
// without those it marks as not for one, nor the CDN-only Surrogate-Control tests.
//
//   node runner.mjs BASE [--id TEST] [--expected FILE] [--write-expected FILE] [--json FILE]
//
// Prints each suite's tally, every test that did not pass with the suite's reason, and the rate
// of passed over applicable (required and optimal tests; checks only inform). With --expected,
// exits 1 when a test listed there did not pass.
import fs from 'node:fs'
import { parseArgs } from 'node:util'
import fetch from 'node-fetch'

const suite = new URL('node_modules/http-cache-tests/', import.meta.url)
const { runTests, getResults } = await import(new URL('client/runner.mjs', suite))
const allSuites = (await import(new URL('tests/index.mjs', suite))).default

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    id: { type: 'string' },
    expected: { type: 'string' },
    'write-expected': { type: 'string' },
    json: { type: 'string' }
  }
})
const base = positionals[0]
if (!base) {
  console.error('usage: node runner.mjs BASE [--id TEST] [--expected FILE] [--write-expected FILE] [--json FILE]')
  process.exit(2)
}

// The private-cache selection, the browser's: browser_skip tests need a shared cache (or a cache
// that answers the client's own conditional requests); browser_only ones are for a private cache.
// Tests that set a request's Fetch cache mode (a browser's reload) have nothing to say of a
// component, whose client here sends no such mode.
const suites = allSuites.map(s => ({
  ...s,
  tests: s.tests
    .filter(t => t.browser_skip !== true)
    .filter(t => !t.requests.some(r => 'cache' in r))
    .filter(t => values.id === undefined || t.id === values.id)
    .map(t => {
      const copy = { ...t }
      delete copy.browser_only
      if (values.id !== undefined) copy.dump = true
      return copy
    })
})).filter(s => s.tests.length > 0)
if (suites.length === 0) {
  console.error(`no applicable test ${values.id}`)
  process.exit(2)
}

await runTests(suites, fetch, false, base)
const results = getResults()

const byId = new Map()
suites.forEach(s => s.tests.forEach(t => byId.set(t.id, t)))
function verdict (id) {
  const test = byId.get(id)
  const result = results[id]
  if (result === undefined) return 'untested'
  for (const dependency of test.depends_on || []) {
    if (byId.has(dependency) && !['pass', 'yes'].includes(verdict(dependency))) return 'dependency'
  }
  if (Array.isArray(result) && result[0] === 'Setup') return result[1] === 'retry' ? 'retry' : 'setup'
  if (test.kind === 'check') return result === true ? 'yes' : 'no'
  if (result === true) return 'pass'
  return test.kind === 'optimal' ? 'optional-fail' : 'fail'
}

const tally = { pass: 0, fail: 0, 'optional-fail': 0, setup: 0, retry: 0, dependency: 0, untested: 0, yes: 0, no: 0 }
const notPassed = []
for (const s of suites) {
  const own = { applicable: 0, pass: 0 }
  for (const t of s.tests) {
    const v = verdict(t.id)
    tally[v]++
    if (t.kind !== 'check') {
      own.applicable++
      if (v === 'pass') own.pass++
      else notPassed.push([v, t.id, Array.isArray(results[t.id]) ? results[t.id][1] : ''])
    }
  }
  console.log(`${s.id.padEnd(22)} ${own.pass}/${own.applicable}`)
}
const applicable = byId.size - tally.yes - tally.no
console.log('')
for (const [v, id, why] of notPassed) console.log(`  ${v.padEnd(13)} ${id}: ${why}`)
console.log('')
console.log(`checks (informational): ${tally.yes} yes, ${tally.no} no`)
console.log(`not passed: ${tally.fail} failed (required), ${tally['optional-fail']} optional failed, ` +
            `${tally.setup + tally.retry} setup, ${tally.dependency} by a dependency, ${tally.untested} untested`)
console.log(`cache-tests, private cache: ${tally.pass} of ${applicable} applicable passed ` +
            `(${(100 * tally.pass / applicable).toFixed(1)}%)`)

if (values.json) fs.writeFileSync(values.json, JSON.stringify(results, null, 2) + '\n')
const passed = [...byId.keys()].filter(id => ['pass', 'yes'].includes(verdict(id))).sort()
if (values['write-expected']) fs.writeFileSync(values['write-expected'], passed.join('\n') + '\n')
if (values.expected) {
  const expected = fs.readFileSync(values.expected, 'utf8').split('\n').map(l => l.trim())
    .filter(l => l && !l.startsWith('#'))
  const lost = expected.filter(id => !passed.includes(id))
  const gained = passed.filter(id => !expected.includes(id))
  if (gained.length) console.log(`passing now, not yet in ${values.expected}: ${gained.join(' ')}`)
  if (lost.length) {
    console.log(`REGRESSION: ${lost.length} expected to pass did not: ${lost.join(' ')}`)
    process.exit(1)
  }
  console.log(`all ${expected.length} expected to pass passed`)
}
