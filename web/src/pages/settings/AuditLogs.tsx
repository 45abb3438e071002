import { Button, Card, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { listAuditLogs, type AuditLogRow } from '../../api/identity';
import SearchBox from '../../components/SearchBox';
import { AuditDetail, auditModuleCell, auditSummaryCell, auditTargetCell } from '../../components/AuditCells';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { stampCell } from '../../utils/time';
import { AUDIT_ACTIONS, auditKeyword } from './identityLogic';

const ACTION_COLORS: Record<string, string> = { CREATE: 'green', UPDATE: 'blue', DELETE: 'red' };

/** The tenant's own audit log: every write through the API, newest first. */
export default function AuditLogs() {
  const list = usePagedList<AuditLogRow>((q) => listAuditLogs(q), '加载操作日志失败');

  const columns: ColumnsType<AuditLogRow> = [
    { title: '时间', dataIndex: 'created_at', width: 170, render: stampCell('audit_log', 'created_at') },
    { title: '操作人', dataIndex: 'username', width: 140, render: orDash },
    {
      title: '动作',
      dataIndex: 'action',
      width: 80,
      render: (v: string) => <Tag color={ACTION_COLORS[v]}>{AUDIT_ACTIONS[v] ?? v}</Tag>,
    },
    { title: '模块', dataIndex: 'module', width: 120, render: auditModuleCell },
    { title: '对象', key: 'target', width: 200, render: auditTargetCell },
    { title: '内容', dataIndex: 'detail', render: auditSummaryCell },
    { title: 'IP', dataIndex: 'ip', width: 130, render: orDash },
  ];

  return (
    <Card>
      <Space className="tq-page-head">
        <Typography.Title level={4}>
          操作日志
        </Typography.Title>
        <Space>
          <SearchBox placeholder="操作人/动作/模块" onSearch={(t) => list.setKeyword(auditKeyword(t))} />
          <Button onClick={() => void list.reload()}>刷新</Button>
        </Space>
      </Space>
      <Table<AuditLogRow>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        pagination={list.pagination}
        locale={list.locale}
        expandable={{
          rowExpandable: (r) => !!r.detail || !!r.user_agent,
          expandedRowRender: (r) => (
            <div>
              {r.detail ? <AuditDetail detail={r.detail} /> : null}
              {r.user_agent ? <Typography.Text type="secondary">客户端：{r.user_agent}</Typography.Text> : null}
            </div>
          ),
        }}
      />
    </Card>
  );
}
