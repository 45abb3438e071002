import { Alert } from 'antd';
import { useEffect, useState } from 'react';
import { useLimitStore } from '../api/limit';

/** The one short message while refused requests wait for the request limit to let them through. */
export default function LimitNotice() {
  const until = useLimitStore((s) => s.until);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!until) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [until]);
  if (!until) return null;
  const seconds = Math.max(0, Math.ceil((until - now) / 1000));
  return (
    <div className="tq-limit-notice" role="status">
      <Alert type="warning" showIcon message={`请求过于频繁，${seconds} 秒后自动重试…`} />
    </div>
  );
}
