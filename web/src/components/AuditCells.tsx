import { Descriptions, Typography } from 'antd';
import { auditDetail, auditModuleName, auditTargetName, bodyFields } from '../utils/names';
import { orDash } from './tags';

/** The cells of an audit-log row that name what was written, for the tenant's and the platform's log. */
interface AuditLike {
  module?: string | null;
  target_type?: string | null;
  target_id?: string | null;
  detail?: string | null;
}

/** A code's name, with the code itself as secondary text; the code alone when it has no name. */
export function Named({ name, code }: { name?: string; code: string }) {
  if (!name) return <>{code}</>;
  return (
    <span>
      {name}{' '}
      <Typography.Text type="secondary" className="tq-small-text">
        {code}
      </Typography.Text>
    </span>
  );
}

/** The written body in one line: its labelled fields, or the kept text when it is not a JSON object. */
export function detailSummary(detail?: string | null): string {
  const fields = bodyFields(detail);
  if (!fields) return orDash(detail);
  return fields.length ? fields.map((f) => `${f.label}: ${f.value}`).join('；') : '-';
}

/** The written body as a list of labelled fields, the body as kept beneath. */
export function AuditDetail({ detail }: { detail: string }) {
  const fields = bodyFields(detail);
  return (
    <div>
      {fields && fields.length > 0 ? (
        <Descriptions size="small" column={2} className="tq-below-s">
          {fields.map((f, i) => (
            <Descriptions.Item key={`${f.label}-${i}`} label={f.label}>
              {f.value}
            </Descriptions.Item>
          ))}
        </Descriptions>
      ) : null}
      <details>
        <summary>
          <Typography.Text type="secondary">原始内容</Typography.Text>
        </summary>
        <pre className="tq-flush" style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-all' }}>{auditDetail(detail)}</pre>
      </details>
    </div>
  );
}

export const auditModuleCell = (v?: string | null) => (v ? <Named name={auditModuleName(v)} code={v} /> : '-');

export const auditTargetCell = (_: unknown, r: AuditLike) =>
  r.target_type ? (
    <Named name={auditTargetName(r.module ?? '', r.target_type)} code={[r.target_type, r.target_id].filter(Boolean).join(' ')} />
  ) : (
    '-'
  );

export const auditSummaryCell = (v?: string | null) => (
  <Typography.Text ellipsis style={{ maxWidth: 320 }}>
    {detailSummary(v)}
  </Typography.Text>
);
