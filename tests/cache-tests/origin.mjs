// The suite's origin server on loopback only, on an ephemeral port: the package's own request
// handlers, without its server script (which listens on every address, writes a pid file and
// serves the files of its working directory). Prints "http://127.0.0.1:PORT" once it listens.
import http from 'node:http'

const suite = new URL('node_modules/http-cache-tests/', import.meta.url)
const handleConfig = (await import(new URL('server/handle-config.mjs', suite))).default
const handleState = (await import(new URL('server/handle-state.mjs', suite))).default
const handleTest = (await import(new URL('server/handle-test.mjs', suite))).default

let base = 'http://127.0.0.1/'
const server = http.createServer((request, response) => {
  const url = new URL(request.url, base)
  const segments = url.pathname.split('/')
  segments.shift()
  const dispatch = segments.shift()
  if (dispatch === 'config') handleConfig(segments, request, response)
  else if (dispatch === 'test') handleTest(segments, request, response)
  else if (dispatch === 'state') handleState(segments, request, response)
  else {
    response.writeHead(404, { 'Content-Type': 'text/plain' })
    response.end('not a test resource\n')
  }
})
server.listen(0, '127.0.0.1', () => {
  base = `http://127.0.0.1:${server.address().port}/`
  console.log(base.slice(0, -1))
})
