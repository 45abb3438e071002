import { Card, Empty, Typography } from 'antd';

/** Stand-in for a page that is not built yet; its route, guard and lazy loading are already real. */
export default function PagePlaceholder({ title, detail }: { title: string; detail?: string }) {
  return (
    <Card className="tq-page-placeholder">
      <Typography.Title level={4} style={{ marginTop: 0 }}>
        {title}
      </Typography.Title>
      <Empty description={detail ? `页面建设中（${detail}）` : '页面建设中'} />
    </Card>
  );
}
