// Opens the documentation page in headless Chromium and checks that it renders the operations
// of the API description, loading nothing that fails on the way.
//
//   node swagger_page.mjs <page URL>...
//
// Each page is checked in turn in one browser, so that servers on several addresses cost one
// start of Chromium.
//
// Chromium is the one named by the CHROMIUM variable, else the first "chromium" on PATH.
// playwright-core is found through NODE_PATH or a node_modules folder above this file.
// Exits 0 when the page is right, 1 with the reason on standard error otherwise.

import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

// Operations the description lists, by their summaries, and how many it lists in all.
const expectedSummaries = ['Fetches a Post', 'Register a new User', 'Health Check',
                           'Fetches all users', 'Update user password'];
const expectedOperations = 19;
const expectedTitle = 'Quorvia API Template';
const renderTimeoutMs = 45000;
// Starting the browser, then each page in turn.
const overallTimeoutMs = 45000 + 45000 * Math.max(1, process.argv.length - 2);

function fail(message) {
  console.error(`swagger_page: ${message}`);
  process.exit(1);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    if (!dir) continue;
    const candidate = join(dir, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

// The problems of one page: what failed to load, what it does not show.
async function checkPage(context, url) {
  const problems = [];
  const page = await context.newPage();
  try {
    page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
    page.on('requestfailed', (req) => problems.push(`failed: ${req.url()} ${req.failure()?.errorText}`));
    page.on('response', (res) => {
      if (res.status() >= 400) problems.push(`status ${res.status()}: ${res.url()}`);
    });

    const response = await page.goto(url, { waitUntil: 'load' });
    if (!response || response.status() !== 200) {
      problems.push(`the page answered ${response?.status()}`);
      return problems;
    }

    // Either the operations appear or the page says that it could not load the description.
    const summaries = page.locator('.opblock .opblock-summary-description');
    const loadError = page.locator('.swagger-ui .errors-wrapper, .swagger-ui .loading-container .errors');
    await summaries.filter({ hasText: expectedSummaries[0] }).first()
      .or(loadError.first())
      .waitFor({ timeout: renderTimeoutMs });
    if (await loadError.count() > 0) {
      problems.push(`the page shows: ${(await loadError.first().innerText()).replace(/\s+/g, ' ')}`);
      return problems;
    }
    const shown = await summaries.allTextContents();
    for (const summary of expectedSummaries) {
      if (!shown.includes(summary)) problems.push(`operation "${summary}" not shown`);
    }
    if (shown.length !== expectedOperations) {
      problems.push(`${shown.length} operations shown, expected ${expectedOperations}`);
    }
    const title = await page.locator('.info .title').first().textContent();
    if (!title || !title.includes(expectedTitle)) problems.push(`title is "${title}"`);
  } catch (err) {
    problems.push(err.message);
  } finally {
    await page.close();
  }
  return problems;
}

async function main() {
  const urls = process.argv.slice(2);
  if (urls.length === 0) fail('usage: node swagger_page.mjs <page URL>...');
  const executablePath = findChromium();
  if (!executablePath) fail('no chromium on PATH (scripts/install-deps installs it)');

  const userDataDir = mkdtempSync(join(tmpdir(), 'quorvia-e2e-'));
  // Playwright adds --headless and, for every user, --no-sandbox itself. The rest keep
  // Chromium from reaching out to the network, which is closed here.
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    for (const url of urls) {
      for (const problem of await checkPage(context, url)) problems.push(`${url}: ${problem}`);
    }
  } finally {
    await context.close();
    rmSync(userDataDir, { recursive: true, force: true });
  }
  if (problems.length > 0) fail(problems.join('\n'));
  console.log(`swagger_page: ${expectedOperations} operations rendered on ${urls.length} page(s)`);
}

setTimeout(() => fail(`no result after ${overallTimeoutMs} ms`), overallTimeoutMs).unref();
main().catch((err) => fail(err.stack || String(err)));
