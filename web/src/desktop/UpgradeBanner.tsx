import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { Alert, Button, Space } from 'antd';
import { RocketOutlined } from '@ant-design/icons';
import { DEPLOY_MODE } from '../config';
import { getItem, setItem, STORAGE_KEYS } from '../utils/storage';
import { isDesktop } from './runtime';

const QUIET_MS = 720 * 60 * 60 * 1000;

function bannerWanted(): boolean {
  if (DEPLOY_MODE !== 'standalone' || !isDesktop()) return false;
  const dismissed = Number(getItem(STORAGE_KEYS.upgradeBannerDismissed) ?? 0);
  return !Number.isFinite(dismissed) || Date.now() - dismissed >= QUIET_MS;
}

/** Invites standalone desktop users to the cloud edition (top of the dashboard). */
export default function UpgradeBanner() {
  const navigate = useNavigate();
  const [show, setShow] = useState(bannerWanted);
  if (!show) return null;
  return (
    <Alert
      type="warning"
      showIcon
      icon={<RocketOutlined />}
      className="tq-below-l"
      message="升级到云端版,享受多端同步与数据安全"
      description="手机/电脑/收银台数据实时同步 · 异地访问 · 自动云备份 · 团队协作 · 一键迁移现有数据"
      action={
        <Space direction="vertical">
          <Button type="primary" size="small" onClick={() => navigate('/settings/migrate')}>
            立即升级
          </Button>
          <Button
            size="small"
            onClick={() => {
              setItem(STORAGE_KEYS.upgradeBannerDismissed, String(Date.now()));
              setShow(false);
            }}
          >
            30 天内不再提示
          </Button>
        </Space>
      }
    />
  );
}
