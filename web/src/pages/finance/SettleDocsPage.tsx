import { Button, Card, Space, Table, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useState } from 'react';
import { listSettleDocs, type LedgerSide, type SettleDoc } from '../../api/finance';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { showStamp } from '../../utils/time';
import { SIDE_TEXT } from './financeLogic';
import SettleModal from './SettleModal';
import { useCanManageFinance } from './useFinancePerms';

/** The list of receipts (receivable side) or payments (payable side), with the form to add one. */
export default function SettleDocsPage({ side }: { side: LedgerSide }) {
  const text = SIDE_TEXT[side];
  const canManage = useCanManageFinance();
  const [open, setOpen] = useState(false);
  const list = usePagedList(
    (q) => listSettleDocs(side, { page: q.page, page_size: q.page_size }),
    `加载${text.doc}失败`,
    [side],
  );

  const columns: ColumnsType<SettleDoc> = [
    { title: text.docNo, key: 'no', render: (_, r) => (side === 'receivable' ? r.receipt_no : r.payment_no) ?? '-' },
    { title: text.partner, dataIndex: 'partner_name', render: orDash },
    { title: '金额', dataIndex: 'total_amount', align: 'right', render: formatMoney },
    { title: `${text.action}方式`, dataIndex: 'payment_method', render: orDash },
    { title: '备注', dataIndex: 'remark', render: orDash },
    { title: '创建时间', dataIndex: 'created_at', render: (v: unknown) => showStamp(side === 'receivable' ? 'receipt' : 'payment', 'created_at', v) },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          {text.doc}
        </Typography.Title>
        {canManage && (
          <Button type="primary" onClick={() => setOpen(true)}>
            新建{text.doc}
          </Button>
        )}
      </Space>
      <Table<SettleDoc>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <SettleModal
        side={side}
        open={open}
        onClose={() => setOpen(false)}
        onSaved={() => {
          setOpen(false);
          void list.reload();
        }}
      />
    </Card>
  );
}
