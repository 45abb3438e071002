import { useState } from 'react';
import { Card, Input, Space, Table } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { listPlatformAuditLogs } from '../../api/platform';
import type { PageData } from '../../api/product';
import SearchBox from '../../components/SearchBox';
import { AuditDetail, auditModuleCell, auditSummaryCell, auditTargetCell } from '../../components/AuditCells';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { stampCell } from '../../utils/time';
import type { AuditRow } from './platformLogic';

const ACTIONS: Record<string, string> = { CREATE: '新增', UPDATE: '修改', DELETE: '删除' };

/** The audit log of every tenant, the platform's own writes included. */
export default function PlatformAuditLogs() {
  const [tenantId, setTenantId] = useState('');
  const list = usePagedList<AuditRow>(
    (q) =>
      listPlatformAuditLogs({ ...q, ...(tenantId ? { tenant_id: tenantId } : {}) }) as Promise<{
        data: PageData<AuditRow> | null;
      }>,
    '加载日志失败',
    [tenantId],
  );

  const columns: ColumnsType<AuditRow> = [
    { title: '时间', dataIndex: 'created_at', width: 170, render: stampCell('audit_log', 'created_at') },
    { title: '账套ID', dataIndex: 'tenant_id', width: 170, render: (v: string) => (v === '0' ? '平台' : v) },
    { title: '操作人', dataIndex: 'username', width: 160, render: orDash },
    { title: '动作', dataIndex: 'action', width: 70, render: (v: string) => ACTIONS[v] ?? v },
    { title: '模块', dataIndex: 'module', width: 100, render: auditModuleCell },
    { title: '对象', key: 'target', width: 200, render: auditTargetCell },
    { title: '内容', dataIndex: 'detail', render: auditSummaryCell },
    { title: 'IP', dataIndex: 'ip', width: 130, render: orDash },
  ];

  return (
    <Card
      title="操作日志"
      extra={
        <Space>
          <Input
            allowClear
            placeholder="账套ID"
            style={{ width: 180 }}
            onChange={(e) => {
              const v = e.target.value.trim();
              // Only a positive whole number filters; anything else lists every tenant.
              setTenantId(/^[1-9]\d*$/.test(v) ? v : '');
              list.resetPage();
            }}
          />
          <SearchBox placeholder="操作人/动作/模块" onSearch={list.setKeyword} />
        </Space>
      }
    >
      <Table<AuditRow>
        rowKey="id"
        size="middle"
        loading={list.loading}
        dataSource={list.items}
        columns={columns}
        pagination={list.pagination}
        expandable={{
          rowExpandable: (r) => !!r.detail,
          expandedRowRender: (r) => (r.detail ? <AuditDetail detail={r.detail} /> : null),
        }}
      />
    </Card>
  );
}
