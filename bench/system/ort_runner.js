// Runs one ONNX model in onnxruntime-node, in a process of its own, and writes
// its figures as JSON: session creation time and peak resident memory, run
// latencies, and the output of the first run for the accuracy check.
//
//   node ort_runner.js <node_modules dir> <model.onnx> <input.f32> <dims,comma,separated>
//                      <threads> <warmup> <calls> <output.f32> <result.json>
'use strict';
const fs = require('fs');
const path = require('path');

function statusKiB(field) {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp('^' + field + ':\\s+(\\d+) kB', 'm'));
  return m ? Number(m[1]) : NaN;
}

async function main() {
  const [modules, model, inputPath, dimsText, threads, warmup, calls, outputPath, resultPath] = process.argv.slice(2);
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

  const rssBefore = statusKiB('VmRSS');
  const t0 = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(model, options);
  const construction = Number(process.hrtime.bigint() - t0) / 1e9;
  const hwmAfter = statusKiB('VmHWM');

  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', input, dims) };
  let first = null;
  for (let i = 0; i < Number(warmup); ++i) {
    const out = await session.run(feeds);
    if (first === null) first = out[session.outputNames[0]].data;
  }
  const latencies = [];
  for (let i = 0; i < Number(calls); ++i) {
    const t = process.hrtime.bigint();
    const out = await session.run(feeds);
    latencies.push(Number(process.hrtime.bigint() - t) / 1e9);
    if (first === null) first = out[session.outputNames[0]].data;
  }
  fs.writeFileSync(outputPath, Buffer.from(first.buffer, first.byteOffset, first.byteLength));
  fs.writeFileSync(resultPath, JSON.stringify({
    construction_s: construction,
    rss_before_kib: rssBefore,
    peak_rss_kib: hwmAfter,
    latencies_s: latencies,
  }));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
