import { Result, Typography } from 'antd';
import type { MigrationResult } from './migration';

/** What a migration moved, table by table. */
export function ResultView({ result }: { result: MigrationResult }) {
  const cells: [string, number][] = [
    ['商品', result.products],
    ['往来单位', result.partners],
    ['单据', result.documents],
    ['POS交易', result.pos_txns],
    ['会员', result.members],
    ['用户', result.users],
  ];
  return (
    <Result status="success" title="数据迁移成功！" subTitle={result.message}>
      <CountGrid cells={cells} />
      <Typography.Paragraph type="secondary" className="tq-above-l" style={{ textAlign: 'center' }}>
        迁移完成后，原用户可使用相同的用户名和密码登录网络版。
      </Typography.Paragraph>
    </Result>
  );
}

export function CountGrid({ cells }: { cells: [string, number][] }) {
  return (
    <div
      className="tq-migrate-grid"
      style={{ display: 'grid', gridTemplateColumns: 'repeat(3, 1fr)', gap: 12, maxWidth: 600, margin: '0 auto' }}
    >
      {cells.map(([label, n]) => (
        <div key={label} style={{ textAlign: 'center' }}>
          <div style={{ color: 'var(--tq-faint)' }}>{label}</div>
          <div style={{ fontSize: 20, fontWeight: 600 }}>{n}</div>
        </div>
      ))}
    </div>
  );
}
