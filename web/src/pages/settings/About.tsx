import { useEffect, useState } from 'react';
import { App, Button, Card, Descriptions, Space, Switch, Tag, Typography } from 'antd';
import { detectPlatform, isDesktop, packageName } from '../../desktop/runtime';
import { checkVersion, type VersionCheck } from '../../desktop/update';
import { PLATFORM_NAMES } from '../../utils/names';

export const CLIENT_VERSION = '1.1.0';
const EDITION = 'universal';

const EDITIONS: Record<string, { label: string; color?: string }> = {
  standalone: { label: '免费单机版' },
  network: { label: '云端商用版', color: 'orange' },
  universal: { label: '通用版', color: 'blue' },
};

export function editionOf(value: string) {
  return EDITIONS[value] ?? EDITIONS.universal;
}

const PREFS_URL = '/api/v1/desktop/prefs';

// The preference lives in the local program, whatever server the tenant client talks to.
async function prefsCall(method: 'GET' | 'PUT', body?: unknown): Promise<{ minimize_on_close?: boolean }> {
  const res = await fetch(PREFS_URL, {
    method,
    headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = (await res.json()) as { code?: number; message?: string; data?: { minimize_on_close?: boolean } };
  if (json.code !== 0) throw new Error(json.message || '保存失败');
  return json.data ?? {};
}

function DesktopPrefs() {
  const { message } = App.useApp();
  const [minimize, setMinimize] = useState(true);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    prefsCall('GET')
      .then((d) => {
        if (typeof d.minimize_on_close === 'boolean') setMinimize(d.minimize_on_close);
      })
      .catch(() => undefined);
  }, []);

  const toggle = async (value: boolean) => {
    setBusy(true);
    try {
      const saved = await prefsCall('PUT', { minimize_on_close: value });
      setMinimize(saved.minimize_on_close ?? value);
      message.success('已保存');
    } catch (err) {
      message.error((err as Error)?.message || '保存失败');
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="桌面端偏好" className="tq-desktop-prefs tq-above-l">
      <Space align="center">
        <span>关闭时最小化到托盘</span>
        <Switch className="tq-minimize-switch" checked={minimize} loading={busy} onChange={(v) => void toggle(v)} />
        <Typography.Text type="secondary">
          {minimize ? '点击窗口右上角 ✕ 时, 应用最小化到系统托盘 (推荐)' : '点击窗口右上角 ✕ 时, 应用直接退出'}
        </Typography.Text>
      </Space>
    </Card>
  );
}

/** The product, its version and edition, the update check and the desktop preference. */
export default function About() {
  const { message } = App.useApp();
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<VersionCheck | null>(null);
  const edition = editionOf(EDITION);
  const platform = detectPlatform();
  const desktop = isDesktop();

  const check = async () => {
    setChecking(true);
    try {
      const info = await checkVersion(platform, CLIENT_VERSION, packageName());
      setResult(info);
      if (info.has_update) message.info(`发现新版本 v${info.latest_version}`);
      else message.success(`已是最新版本 v${info.latest_version || CLIENT_VERSION}`);
    } catch {
      message.error('检查更新失败,请稍后重试');
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="tq-about" style={{ maxWidth: 880, margin: '0 auto' }}>
      <Card>
        <Space align="center" size="large">
          <img src="/logo.png" alt="logo" width={64} height={64} />
          <div>
            <Typography.Title level={3} className="tq-flush">
              墨维进销存管理系统
            </Typography.Title>
            <Space className="tq-above-s">
              <Tag color={edition.color}>{edition.label}</Tag>
              <Tag>v{CLIENT_VERSION}</Tag>
              <Tag>{PLATFORM_NAMES[platform] ?? platform}</Tag>
            </Space>
            <Typography.Paragraph type="secondary" className="tq-above-s tq-below-0">
              高效 · 稳定 · 专业 — 让每一份单据都清晰可追溯
            </Typography.Paragraph>
          </div>
        </Space>
      </Card>
      <Card title="版本信息" className="tq-above-l">
        <Descriptions bordered column={2} size="small">
          <Descriptions.Item label="当前版本">v{CLIENT_VERSION}</Descriptions.Item>
          <Descriptions.Item label="应用类型">{edition.label}</Descriptions.Item>
          <Descriptions.Item label="运行平台">
            {PLATFORM_NAMES[platform] ?? platform}{' '}
            <Typography.Text type="secondary" className="tq-small-text">
              {platform}
            </Typography.Text>
          </Descriptions.Item>
          <Descriptions.Item label="运行模式">{desktop ? '桌面客户端' : '浏览器'}</Descriptions.Item>
        </Descriptions>
        <Space direction="vertical" className="tq-stack tq-above-l">
          <Button type="primary" loading={checking} onClick={() => void check()}>
            检查更新
          </Button>
          {result && result.has_update && result.download_url ? (
            <Button onClick={() => window.open(result.download_url, '_blank')}>下载 v{result.latest_version}</Button>
          ) : null}
          {result && !result.has_update ? <Typography.Text>您正在使用最新版本.</Typography.Text> : null}
          {result && result.has_update && result.changelog ? (
            <div
              className="tq-changelog tq-well"
              style={{ maxHeight: 200 }}
            >
              <Typography.Text strong>v{result.latest_version} 更新日志:</Typography.Text>
              <div>{result.changelog}</div>
            </div>
          ) : null}
        </Space>
      </Card>
      {desktop ? <DesktopPrefs /> : null}
    </div>
  );
}
