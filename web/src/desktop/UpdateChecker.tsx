import { useEffect, useState } from 'react';
import { App, Button, Modal, Space, Tag, Typography } from 'antd';
import { RocketOutlined } from '@ant-design/icons';
import { CLIENT_VERSION } from '../config';
import { setItem, STORAGE_KEYS } from '../utils/storage';
import { detectPlatform, packageName } from './runtime';
import { checkVersion, claimUpdateCheck, shouldOffer, type VersionCheck } from './update';
import { TONE } from '../utils/tones';

/** The automatic update check, run once each time the main layout is shown. */
export default function UpdateChecker() {
  const { message } = App.useApp();
  const [info, setInfo] = useState<VersionCheck | null>(null);

  useEffect(() => {
    let alive = true;
    if (!claimUpdateCheck()) return;
    checkVersion(detectPlatform(), CLIENT_VERSION, packageName())
      .then((res) => {
        if (alive && shouldOffer(res)) setInfo(res);
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  if (!info) return null;
  const forced = !!info.force_update;

  const skip = () => {
    if (forced) return;
    setItem(STORAGE_KEYS.updateSkipVersion, info.latest_version ?? '');
    setInfo(null);
  };

  const download = () => {
    if (!info.download_url) {
      message.warning('暂无下载地址, 请联系管理员');
      return;
    }
    window.open(info.download_url, '_blank', 'noopener,noreferrer');
  };

  const size = Number(info.file_size ?? 0);
  return (
    <Modal
      open
      className="tq-update-dialog"
      title={
        <Space>
          <RocketOutlined style={{ color: forced ? TONE.danger : 'var(--tq-accent)' }} />
          {forced ? '需要立即升级' : '发现新版本'}
          {forced && <Tag color="red">强制更新</Tag>}
        </Space>
      }
      closable={!forced}
      keyboard={!forced}
      maskClosable={!forced}
      onCancel={skip}
      footer={[
        !forced && (
          <Button key="skip" onClick={skip}>
            暂不更新
          </Button>
        ),
        <Button key="download" type="primary" onClick={download}>
          立即下载
        </Button>,
      ]}
    >
      <Typography.Paragraph>
        当前版本 v{info.current_version || CLIENT_VERSION} → v{info.latest_version}
      </Typography.Paragraph>
      <Space className="tq-below-s">
        {size !== 0 && Number.isFinite(size) && <Tag>{(size / 1024 / 1024).toFixed(2)} MB</Tag>}
        {info.build_date && <Tag>{info.build_date}</Tag>}
      </Space>
      {info.changelog && (
        <div
          style={{
            maxHeight: 240,
            overflowY: 'auto',
            whiteSpace: 'pre-wrap',
            background: 'var(--tq-well)',
            padding: 12,
            borderRadius: 6,
          }}
        >
          {info.changelog}
        </div>
      )}
      {forced && (
        <Typography.Paragraph type="danger" className="tq-above-m">
          为保证数据安全和功能正常, 必须升级到最新版后才可继续使用.
        </Typography.Paragraph>
      )}
    </Modal>
  );
}
