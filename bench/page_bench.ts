// The page's budgets, measured in Debian's Chromium against a real headless instance:
//   size   script and style of ui/dist, gzip (logos excluded)    ≤ 150 KB
//   draw   first Snapshot answer → overview's agent cards drawn   ≤ 300 ms (median of runs)
//   idle   requests of an idle page per refresh period: one Snapshot, nothing else
//          (signed out; signed in, the refresh also reads Account and History)
// Run with bench/run, or: cd ui && npm run bench:page (the build's executables in the
// environment, as for the browser tests).
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launchBrowser, openPage, Product } from '../ui/e2e/harness';

const REFRESH_MS = 15_000;
const RUNS = Number(process.env.PAGE_BENCH_RUNS ?? 15);
const IDLE_PERIODS = Number(process.env.PAGE_BENCH_IDLE_PERIODS ?? 4);

test('page budgets', async () => {
  const dist = resolve(import.meta.dirname, '../ui/dist/assets');
  const size = (name: string) => gzipSync(readFileSync(join(dist, name)), { level: 9 }).length;
  const js = size('index.js');
  const css = size('index.css');
  const kb = (n: number) => (n / 1024).toFixed(1);
  console.log(`size: script ${kb(js)} KB + style ${kb(css)} KB = ${kb(js + css)} KB gzip (budget 150 KB)`);

  const product = new Product();
  await product.start();
  const browser = await launchBrowser();
  try {
    // Draw: the time from the end of the first Snapshot answer to the frame after the
    // first agent card is in the document.
    const draws: number[] = [];
    for (let i = 0; i < RUNS; ++i) {
      const { page } = await openPage(browser, product, undefined, () => {
        const w = window as unknown as { __drawnAt?: number };
        new MutationObserver((_, observer) => {
          if (!document.querySelector('[data-agent]')) return;
          observer.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => (w.__drawnAt = performance.now())));
        }).observe(document, { childList: true, subtree: true });
      });
      await page.waitForFunction(() => (window as unknown as { __drawnAt?: number }).__drawnAt !== undefined);
      draws.push(
        await page.evaluate(() => {
          const snapshot = performance
            .getEntriesByType('resource')
            .find((e) => e.name.includes('/bridge/Snapshot')) as PerformanceResourceTiming;
          return (window as unknown as { __drawnAt: number }).__drawnAt - snapshot.responseEnd;
        }),
      );
      await page.context().close();
    }
    draws.sort((a, b) => a - b);
    const at = (q: number) => draws[Math.min(draws.length - 1, Math.floor(q * draws.length))].toFixed(1);
    console.log(`draw: median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${at(1)} ms over ${RUNS} loads (budget 300 ms)`);

    // Idle: every request of a page left alone for a few refresh periods, after it settled.
    const idle = async (label: string) => {
      const { page } = await openPage(browser, product);
      await page.locator('[data-agent]').first().waitFor();
      await page.waitForTimeout(2000);
      const seen = new Map<string, number>();
      page.on('request', (r) => {
        const path = new URL(r.url()).pathname;
        seen.set(path, (seen.get(path) ?? 0) + 1);
      });
      await page.waitForTimeout(IDLE_PERIODS * REFRESH_MS);
      const per = [...seen].map(([path, n]) => `${path} ${(n / IDLE_PERIODS).toFixed(2)}`).join(', ');
      console.log(`idle, ${label}: per refresh period: ${per || 'nothing'}`);
      await page.context().close();
    };
    await idle('signed out');
    await product.signIn('bench@example.com');
    await idle('signed in');
  } finally {
    await browser.close();
    await product.stop();
  }
}, 600_000);
