// Loaded into the benchmark's servers with --import: lets the benchmark
// collect garbage before it reads their memory (answered with the process's
// own account of it), and end them normally so that --cpu-prof writes its
// profile.
process.on('message', (m) => {
  if (m === 'gc') {
    globalThis.gc();
    globalThis.gc();
    process.send(process.memoryUsage());
  } else if (m === 'exit') {
    process.exit(0);
  }
});
// A benchmark that dies takes its servers with it.
process.on('disconnect', () => process.exit(0));
