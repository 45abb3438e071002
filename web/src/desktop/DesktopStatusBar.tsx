import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { CheckCircleFilled, SyncOutlined, WarningOutlined } from '@ant-design/icons';
import { getOfflineStatus, type OfflineStatus } from '../api/system';
import { CLIENT_VERSION } from '../config';
import { useNotificationStore } from '../stores/notification';
import { isDesktop } from './runtime';
import { TONE } from '../utils/tones';

/** The desktop window's status bar at the bottom. */
export default function DesktopStatusBar() {
  const navigate = useNavigate();
  const unread = useNotificationStore((s) => s.unread);
  const [status, setStatus] = useState<OfflineStatus>({});
  const desktop = isDesktop();

  useEffect(() => {
    if (!desktop) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      getOfflineStatus()
        .then((res) => {
          if (!alive) return;
          const data = res.data ?? {};
          setStatus(data);
          if (data.enabled) timer = setTimeout(poll, 5000);
        })
        .catch(() => undefined);
    };
    poll();
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [desktop]);

  if (!desktop) return null;
  const pending = Number(status.pending_queue ?? 0);
  const network = status.network_status ?? 'online';
  const sep = <span className="tq-statusbar-sep">|</span>;
  return (
    <div className="tq-statusbar">
      <span>就绪</span>
      <span className="tq-statusbar-items">
        {pending > 0 && (
          <>
            <span style={{ color: TONE.warning }}>
              <WarningOutlined /> {pending} 条待同步
            </span>
            {sep}
          </>
        )}
        <a
          title={unread > 0 ? `${unread} 条未读通知, 点击查看` : '通知中心'}
          onClick={() => navigate('/settings/notifications')}
        >
          {unread > 99 ? '99+' : unread}
        </a>
        {sep}
        {network === 'offline' ? (
          <span style={{ color: TONE.danger }}>离线模式</span>
        ) : network === 'syncing' ? (
          <span>
            <SyncOutlined spin /> 同步中...
          </span>
        ) : (
          <span>
            <CheckCircleFilled style={{ color: TONE.success }} /> 服务运行中
          </span>
        )}
        {sep}
        <span>v{CLIENT_VERSION}</span>
      </span>
    </div>
  );
}
