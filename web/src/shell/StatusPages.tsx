import type { ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { Button, Space, Typography } from 'antd';
import { HOME_PATH } from '../config';

function StatusFrame(props: { art: ReactNode; badge: string; title: string; text: string; extra?: ReactNode; actions: ReactNode }) {
  return (
    <div className="tq-status-page">
      <div className="tq-status-art">{props.art}</div>
      <div className="tq-status-badge">{props.badge}</div>
      <Typography.Title level={3}>{props.title}</Typography.Title>
      <Typography.Paragraph type="secondary" style={{ maxWidth: 480 }}>
        {props.text}
      </Typography.Paragraph>
      {props.extra}
      <Space>{props.actions}</Space>
    </div>
  );
}

const Shield = () => (
  <svg width="96" height="96" viewBox="0 0 96 96" aria-hidden="true">
    <path d="M48 8 L80 20 V46 C80 66 66 80 48 88 C30 80 16 66 16 46 V20 Z" fill="#ffccc7" stroke="#ff4d4f" strokeWidth="4" />
    <path d="M36 48 L60 48 M48 36 L48 60" stroke="#ff4d4f" strokeWidth="6" strokeLinecap="round" transform="rotate(45 48 48)" />
  </svg>
);

const Compass = () => (
  <svg width="96" height="96" viewBox="0 0 96 96" aria-hidden="true">
    <circle cx="48" cy="48" r="38" fill="#e6f4ff" stroke="#1677ff" strokeWidth="4" />
    <path d="M48 22 L56 48 L48 74 L40 48 Z" fill="#1677ff" />
  </svg>
);

const Gears = () => (
  <svg width="96" height="96" viewBox="0 0 96 96" aria-hidden="true" className="tq-gears">
    <g className="tq-gear-a">
      <circle cx="38" cy="42" r="18" fill="none" stroke="#fa8c16" strokeWidth="8" strokeDasharray="7 5" />
      <circle cx="38" cy="42" r="6" fill="#fa8c16" />
    </g>
    <g className="tq-gear-b">
      <circle cx="66" cy="66" r="12" fill="none" stroke="#faad14" strokeWidth="6" strokeDasharray="5 4" />
      <circle cx="66" cy="66" r="4" fill="#faad14" />
    </g>
  </svg>
);

/** Refusal page: the user lacks the permission of the route. */
export function ForbiddenPage({ code, text }: { code?: string; text?: string }) {
  const navigate = useNavigate();
  return (
    <StatusFrame
      art={<Shield />}
      badge="403 FORBIDDEN"
      title="访问被拒绝"
      text={text ?? '您当前账号权限不足，无法访问此页面。如需使用，请联系您的系统管理员开通相应权限。'}
      extra={code ? <Typography.Paragraph>缺少权限：{code}</Typography.Paragraph> : null}
      actions={
        <>
          <Button type="primary" onClick={() => navigate(HOME_PATH, { replace: true })}>
            返回首页
          </Button>
          <Button onClick={() => navigate(-1)}>返回上一页</Button>
        </>
      }
    />
  );
}

export function NotFoundPage() {
  const navigate = useNavigate();
  return (
    <StatusFrame
      art={<Compass />}
      badge="404 ERROR"
      title="页面走丢了"
      text="您访问的页面可能已被移除、链接已失效，或您输入的地址不正确。请检查后重试，或返回首页继续操作。"
      actions={
        <>
          <Button type="primary" onClick={() => navigate(HOME_PATH, { replace: true })}>
            返回首页
          </Button>
          <Button onClick={() => navigate(-1)}>返回上一页</Button>
        </>
      }
    />
  );
}

/**
 * A page that could not be loaded (its script file or its data did not arrive): says so and offers
 * to try again, instead of a state the page never read.
 */
export function LoadFailed({ text, onRetry }: { text?: string; onRetry: () => void }) {
  return (
    <div className="tq-load-failed" role="alert">
      <Typography.Title level={4}>页面加载失败</Typography.Title>
      <Typography.Paragraph type="secondary">{text ?? '网络繁忙或连接中断，页面内容未能读取。'}</Typography.Paragraph>
      <Button type="primary" onClick={onRetry}>
        重试
      </Button>
    </div>
  );
}

/** Error page; used by the error boundary, so it must not depend on the router being healthy. */
export function ServerErrorPage({ onRetry, errorId }: { onRetry?: () => void; errorId?: string }) {
  return (
    <StatusFrame
      art={<Gears />}
      badge="500 SERVER ERROR"
      title="服务暂时异常"
      text="系统遇到了意外错误，您可以尝试刷新页面重试。如问题持续出现，请联系技术支持并提供下方错误标识。"
      extra={errorId ? <Typography.Paragraph code copyable>{errorId}</Typography.Paragraph> : null}
      actions={
        <>
          <Button type="primary" onClick={() => (onRetry ? onRetry() : window.location.reload())}>
            重试
          </Button>
          <Button onClick={() => window.location.assign(HOME_PATH)}>返回首页</Button>
        </>
      }
    />
  );
}
