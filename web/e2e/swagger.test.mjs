// The API description page of the desktop program (a dev build) in headless Chromium: swagger-ui, served
// by the program itself, draws every operation of the served document without reaching any other host.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { shot, skip, withPage } from './kit.mjs';
import { startProgram } from './program.mjs';

describe('the API description page', { skip }, () => {
  let program;

  before(async () => {
    program = await startProgram();
  });

  after(async () => {
    await program?.stop();
  });

  test('swagger-ui shows every operation of the document', async () => {
    const doc = await (await fetch(`${program.url}/swagger/doc.json`)).json();
    const operations = Object.values(doc.paths).reduce((n, ops) => n + Object.keys(ops).length, 0);
    assert.ok(operations > 200, `${operations} operations`);

    await withPage(async (page) => {
      const own = new URL(program.url).host;
      const elsewhere = [];
      page.on('request', (req) => {
        const url = new URL(req.url());
        if (url.protocol.startsWith('http') && url.host !== own) elsewhere.push(req.url());
      });
      await page.goto(`${program.url}/swagger/`);
      await page.locator('.info .title').getByText('墨维店面管理系统 API').waitFor();
      await page.locator('.opblock').first().waitFor();
      // swagger-ui draws only what is in view: every operation is in its model, and the last tag is
      // drawn once the page is scrolled to the end.
      const modelled = await page.evaluate(() =>
        window.ui.specSelectors.taggedOperations().reduce((n, tag) => n + tag.get('operations').size, 0),
      );
      assert.equal(modelled, operations);
      const lastTag = doc.tags[doc.tags.length - 1].name;
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await page.locator(`.opblock-tag[data-tag="${lastTag}"]`).waitFor();
      await page.evaluate(() => window.scrollTo(0, 0));
      // An operation opens with its parameters and answers.
      await page.locator('.opblock-summary').first().click();
      await page.locator('.opblock-body .responses-wrapper').first().waitFor();
      await shot(page, 'swagger-ui.png');
      assert.deepEqual(elsewhere, [], 'the page reached another host');
    });
  });
});
