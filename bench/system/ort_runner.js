// Runs one ONNX model in onnxruntime-node, in a process of its own, for the
// whole-system benchmark (run.py): creates the session, answers with its
// creation time and peak resident memory, then times runs on request (each
// answer also tells the peak resident memory so far). Requests
// ("run N", "quit") arrive on one file descriptor, answers (one JSON line
// each) leave on another; on "quit" the output of the first timed run is
// written for the accuracy check.
//
//   node ort_runner.js <node_modules dir> <model.onnx> <input.f32> <dims,comma,separated>
//                      <threads> <output.f32> <request fd> <answer fd>
'use strict';
const fs = require('fs');
const path = require('path');

function statusKiB(field) {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp('^' + field + ':\\s+(\\d+) kB', 'm'));
  return m ? Number(m[1]) : NaN;
}

// Lines from a blocking file descriptor, one at a time.
function lineReader(fd) {
  let pending = '';
  const chunk = Buffer.alloc(4096);
  return () => {
    while (!pending.includes('\n')) {
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (n === 0) return null;
      pending += chunk.toString('utf8', 0, n);
    }
    const at = pending.indexOf('\n');
    const line = pending.slice(0, at);
    pending = pending.slice(at + 1);
    return line;
  };
}

async function main() {
  const [modules, model, inputPath, dimsText, threads, outputPath, requestFd, answerFd] = process.argv.slice(2);
  const ort = require(path.join(modules, 'onnxruntime-node'));
  const dims = dimsText.split(',').map(Number);
  const bytes = fs.readFileSync(inputPath);
  const input = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  const options = {
    executionProviders: ['cpu'],
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  };
  const answer = (value) => fs.writeSync(Number(answerFd), JSON.stringify(value) + '\n');
  const nextRequest = lineReader(Number(requestFd));

  const rssBefore = statusKiB('VmRSS');
  const t0 = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(model, options);
  const construction = Number(process.hrtime.bigint() - t0) / 1e9;
  answer({ construction_s: construction, rss_before_kib: rssBefore, peak_rss_kib: statusKiB('VmHWM') });

  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', input, dims) };
  let first = null;
  for (let line = nextRequest(); line !== null && line !== 'quit'; line = nextRequest()) {
    const calls = Number(line.split(' ')[1]);
    const latencies = [];
    for (let i = 0; i < calls; ++i) {
      const t = process.hrtime.bigint();
      const out = await session.run(feeds);
      latencies.push(Number(process.hrtime.bigint() - t) / 1e9);
      if (first === null) first = out[session.outputNames[0]].data;
    }
    answer({ latencies_s: latencies, peak_rss_kib: statusKiB('VmHWM') });
  }
  fs.writeFileSync(outputPath, Buffer.from(first.buffer, first.byteOffset, first.byteLength));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
