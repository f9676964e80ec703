// Drives a benchmark's operations with a fixed number in flight and sums up their latencies.

// Calls per second, and the median and 99th percentile latency in milliseconds.
export function stats(latencies, seconds) {
  const sorted = [...latencies].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { rate: latencies.length / seconds, p50: at(0.5), p99: at(0.99) };
}

// Runs `total` operations with `inFlight` of them running at once.
export async function drive(total, inFlight, op) {
  const latencies = [];
  let next = 0;
  const start = process.hrtime.bigint();
  async function worker() {
    while (next < total) {
      next++;
      const t0 = process.hrtime.bigint();
      await op();
      latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  }
  await Promise.all(Array.from({ length: inFlight }, worker));
  return stats(latencies, Number(process.hrtime.bigint() - start) / 1e9);
}
