// The telemetry console, the release page and the about page driven in headless Chromium against the
// real desktop program (which serves the same intake and registry as the cloud server).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { confirm, modal, open, row, shot, signIn, skip, toast, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

const ROOT = { username: 'ruvo', password: 'ruvo907815' };
const MACHINE_A = 'a'.repeat(56) + '12345678';
const MACHINE_B = 'b'.repeat(64);

async function post(base, path, body) {
  const res = await fetch(`${base}/api/v1${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'User-Agent': 'morvel-desktop/1.0.9 (windows/amd64; universal)' },
    body: JSON.stringify(body),
  });
  return res.json();
}

async function platformSignIn(page, base) {
  await page.goto(`${base}/ping/login`);
  const form = page.locator('form');
  await form.getByPlaceholder('用户名').fill(ROOT.username);
  await form.getByPlaceholder('密码').fill(ROOT.password);
  await form.getByRole('button', { name: /登\s*录/ }).click();
  await page.waitForURL((u) => u.pathname === '/ping/dashboard');
}

describe('telemetry, release and about pages in the browser', { skip }, () => {
  let program;
  let token;

  before(async () => {
    program = await startProgram();
    const deadline = Date.now() + 60_000;
    for (;;) {
      const body = await post(program.url, '/platform/auth/login', ROOT);
      if (body.code === 0) {
        token = body.data.access_token;
        break;
      }
      assert.ok(Date.now() < deadline, `the platform administrator was not seeded: ${JSON.stringify(body)}`);
      await new Promise((r) => setTimeout(r, 500));
    }
    // Two machines beat; one of them crashes twelve times the same way and once another way.
    for (const [machine, mode, version] of [
      [MACHINE_A, 'universal', '1.0.9'],
      [MACHINE_A, 'universal', '1.0.9'],
      [MACHINE_B, 'free', '1.0.8'],
    ]) {
      const r = await post(program.url, '/telemetry/heartbeat', {
        machine_id: machine,
        app_mode: mode,
        client_version: version,
        os: 'windows',
        arch: 'amd64',
        uptime_seconds: 15,
      });
      assert.equal(r.code, 0);
    }
    for (let i = 0; i < 12; i += 1) {
      await post(program.url, '/telemetry/crash', {
        machine_id: MACHINE_A,
        source: 'go',
        err_type: 'errorString',
        message: 'nil map write',
        fingerprint: 'abcdef0123456789',
        stack: 'main.run()\n\t/src/main.go:42',
      });
    }
    await post(program.url, '/telemetry/crash', { machine_id: MACHINE_B, err_type: 'TypeError', message: 'x is undefined' });
  });

  after(async () => {
    await program?.stop();
  });

  test('statistics show the active machines and their editions', async () => {
    await withPage(async (page) => {
      await platformSignIn(page, program.url);
      await page.locator('.ant-menu').getByRole('menuitem', { name: '活跃统计' }).click();
      await page.waitForURL((u) => u.pathname === '/ping/telemetry');
      const day = page.locator('.ant-card').filter({ hasText: '近 24 小时活跃机器' });
      await day.locator('.ant-statistic-content-value', { hasText: '2' }).waitFor();
      await page.locator('.tq-telemetry-trend canvas').waitFor();
      await row(page.locator('.ant-card').filter({ hasText: '按版本类型分布' }), '通用版').waitFor();
      await row(page.locator('.ant-card').filter({ hasText: '按客户端版本号分布' }), '1.0.8').waitFor();
      await page.getByText('· 生成于').waitFor();
      await shot(page, 'telemetry-stats.png');
    });
  });

  test('blocks a recent machine from its row, then lifts the block', async () => {
    await withPage(async (page) => {
      await platformSignIn(page, program.url);
      await page.goto(`${program.url}/ping/telemetry/blocklist`);
      const recent = page.locator('.ant-card').filter({ hasText: '近 7 天活跃机器' });
      const machine = row(recent, 'bbbbbbbb…bbbbbb');
      await machine.waitFor();
      await machine.getByRole('button', { name: /拉\s*黑/ }).click();
      const dialog = modal(page, '拉黑机器');
      await dialog.getByLabel('原因').fill('内部测试机');
      await dialog.getByRole('button', { name: /拉\s*黑/ }).click();
      await toast(page, '已拉黑').waitFor();

      const blocked = page.locator('.ant-card').filter({ hasText: '操作人 ID' });
      await row(blocked, '内部测试机').waitFor();
      // Its heartbeats went with the block, so it is no longer among the recent machines.
      await machine.waitFor({ state: 'detached' });
      const stats = await api(program.url, 'GET', '/platform/telemetry/stats', { token });
      assert.equal(stats.active_24h, 1);

      await row(blocked, '内部测试机').getByRole('button', { name: /解\s*除/ }).click();
      const confirm = modal(page, '解除拉黑');
      await confirm.getByText('bbbbbbbb…bbbbbb').waitFor();
      await confirm.getByRole('button', { name: /解\s*除/ }).click();
      await toast(page, '已解除').waitFor();
      await row(blocked, '内部测试机').waitFor({ state: 'detached' });
    });
  });

  test('crash reports: groups with their counts, the records and one report in full', async () => {
    await withPage(async (page) => {
      await platformSignIn(page, program.url);
      await page.goto(`${program.url}/ping/telemetry/crashes`);
      const group = row(page, 'nil map write');
      await group.waitFor();
      const count = group.locator('.tq-crash-count');
      assert.equal((await count.innerText()).trim(), '12');
      assert.match((await count.getAttribute('class')) ?? '', /ant-tag-orange/);
      await page.getByRole('tab', { name: /错误聚合 \(2\)/ }).waitFor();

      await page.getByRole('tab', { name: /原始记录/ }).click();
      await page.getByRole('tab', { name: /原始记录 \(13\)/ }).waitFor();
      await row(page, 'x is undefined').getByRole('button', { name: '详情' }).click();
      const detail = modal(page, '崩溃详情');
      await detail.getByText('(无调用栈)').waitFor();
      await detail.getByText('TypeError').waitFor();
      await shot(page, 'telemetry-crash-detail.png');
    });
  });

  test('uploads a release, withdraws it, refuses the web platform and deletes it', async () => {
    const pkg = join(program.dir, 'Setup.exe');
    await writeFile(pkg, Buffer.alloc(4096, 7));
    await withPage(async (page) => {
      await platformSignIn(page, program.url);
      await page.locator('.ant-menu').getByRole('menuitem', { name: '版本发布' }).click();
      await page.waitForURL((u) => u.pathname === '/ping/app-versions');
      await page.getByText('发版管理').waitFor();

      // Without a file nothing is sent.
      await page.getByRole('button', { name: '上传新版本' }).click();
      let dialog = modal(page, '上传新版本');
      await dialog.getByLabel('版本号').fill('2.3.4');
      await dialog.getByRole('button', { name: '上传并发布' }).click();
      await toast(page, '请选择安装包文件').waitFor();

      await dialog.locator('input[type=file]').setInputFiles(pkg);
      await dialog.getByLabel('更新日志').fill('修复若干问题');
      await dialog.getByRole('button', { name: '上传并发布' }).click();
      await toast(page, '上传成功').waitFor();
      const release = row(page, '2.3.4');
      await release.waitFor();
      assert.match(await release.innerText(), /code: 20304/);
      assert.match(await release.innerText(), /4\.0 KB/);
      assert.equal(await release.locator('.tq-publish-switch').getAttribute('aria-checked'), 'true');

      const check = await api(program.url, 'GET', '/version/check?platform=android&version=2.0.0&package=com.morvel.standalone');
      assert.equal(check.has_update, true);
      assert.match(check.download_url, /^http:\/\/127\.0\.0\.1:\d+\/uploads\/apk\/android\/2\.3\.4-\d+\.exe$/);
      const stored = join(program.dir, 'data', 'uploads', 'apk', 'android', check.download_url.split('/').pop());
      assert.ok(existsSync(stored), stored);
      const download = await fetch(check.download_url);
      assert.equal(download.status, 200);
      assert.equal((await download.arrayBuffer()).byteLength, 4096);

      await release.locator('.tq-publish-switch').click();
      await confirm(page, '取消发布该版本?');
      await toast(page, '已下线').waitFor();
      await release.locator('.tq-publish-switch[aria-checked="false"]').waitFor();

      // The web channel presets the web platform, which the server refuses.
      await page.getByRole('button', { name: '上传新版本' }).click();
      dialog = modal(page, '上传新版本');
      await dialog.locator('.ant-form-item').filter({ hasText: '发布频道' }).locator('.ant-select').click();
      await page.locator('.ant-select-dropdown:visible').getByText('Web SaaS (仅归档)').click();
      await dialog.getByLabel('版本号').fill('9.9.9');
      await dialog.locator('input[type=file]').setInputFiles(pkg);
      await dialog.getByRole('button', { name: '上传并发布' }).click();
      await toast(page, '不支持的平台: web').waitFor();
      await dialog.getByRole('button', { name: /取\s*消/ }).click();

      await release.getByRole('button', { name: /删\s*除/ }).click();
      await confirm(page, '删除该版本(含文件)?');
      await toast(page, '已删除').waitFor();
      await release.waitFor({ state: 'detached' });
      // The row and its file are gone: the link now leads to the front-end's page, not the package.
      const gone = await fetch(check.download_url);
      assert.notEqual((await gone.arrayBuffer()).byteLength, 4096);
      assert.equal(existsSync(stored), false);
    });
  });

  test('about page: browser mode, the update check and its release notes', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/about', '墨维进销存管理系统');
      await page.getByText('浏览器', { exact: true }).waitFor();
      assert.equal(await page.locator('.tq-desktop-prefs').count(), 0);
      await page.getByRole('button', { name: '检查更新' }).click();
      await toast(page, '已是最新版本 v1.1.0').waitFor();
      await page.getByText('您正在使用最新版本.').waitFor();

      await api(program.url, 'POST', '/platform/app-versions', {
        token,
        body: {
          package_name: 'com.morvel.saas',
          platform: 'h5',
          version: '1.2.0',
          download_url: '/uploads/apk/h5/web.zip',
          changelog: '新增报表\n修复打印',
          is_published: true,
        },
      });
      await page.getByRole('button', { name: '检查更新' }).click();
      await toast(page, '发现新版本 v1.2.0').waitFor();
      await page.getByRole('button', { name: '下载 v1.2.0' }).waitFor();
      await page.locator('.tq-changelog').getByText('v1.2.0 更新日志:').waitFor();
      await shot(page, 'about-update.png');
    });
  });

  test('about page in the desktop window switches the minimise-to-tray preference', async () => {
    await withPage(async (page) => {
      // The desktop window's script runtime is what marks the page as running on the desktop.
      await page.addInitScript(() => {
        window.runtime = {};
      });
      await signIn(page, program.url);
      await open(page, program.url, '/settings/about', '墨维进销存管理系统');
      const prefs = page.locator('.tq-desktop-prefs');
      await prefs.getByText('点击窗口右上角 ✕ 时, 应用最小化到系统托盘 (推荐)').waitFor();
      await prefs.locator('.tq-minimize-switch').click();
      await toast(page, '已保存').waitFor();
      await prefs.getByText('点击窗口右上角 ✕ 时, 应用直接退出').waitFor();
      const res = await fetch(`${program.url}/api/v1/desktop/prefs`);
      assert.equal((await res.json()).data.minimize_on_close, false);
    });
  });
});
