// Appends a headline figure to the run's summary file (ORVEL_BENCH_SUMMARY, set by
// bench/run.sh), which the run prints as one table at its end. value and reference carry
// their units; ratio is value over reference, or whatever the aim compares.
import fs from 'node:fs';

export function addFigure(figure, value, reference, ratio, aim) {
  const file = process.env.ORVEL_BENCH_SUMMARY;
  if (!file) return;
  const clean = (s) => String(s).replaceAll('|', '/').replaceAll('\n', ' ');
  fs.appendFileSync(file, [figure, value, reference, ratio, aim].map(clean).join('|') + '\n');
}
