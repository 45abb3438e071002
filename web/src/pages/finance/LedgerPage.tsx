import { App, Button, Card, Col, Row, Select, Space, Statistic, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { ledgerSummary, listLedger, type LedgerItem, type LedgerSide, type PartnerBalance } from '../../api/finance';
import PartnerSelect from '../../components/PartnerSelect';
import { orDash } from '../../components/tags';
import { rowsOf, usePagedList } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { showStamp } from '../../utils/time';
import { roundCents } from '../document/docLogic';
import { isOpenItem, LEDGER_STATUS, ledgerNo, ledgerStatus, SIDE_TEXT } from './financeLogic';
import SettleModal from './SettleModal';
import { useCanManageFinance } from './useFinancePerms';

export function LedgerStatusTag({ status }: { status: unknown }) {
  const s = ledgerStatus(status);
  return <Tag color={s.color}>{s.label}</Tag>;
}

/** The open balance of each partner, largest first. */
function BalanceSummary({ side, version }: { side: LedgerSide; version: number }) {
  const text = SIDE_TEXT[side];
  const { message } = App.useApp();
  const [rows, setRows] = useState<PartnerBalance[]>([]);
  const [loading, setLoading] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await ledgerSummary(side);
      setRows([...rowsOf(res.data)].sort((a, b) => Number(b.balance) - Number(a.balance)));
    } catch (err) {
      message.error(errorText(err, '加载余额汇总失败'));
    } finally {
      setLoading(false);
    }
  }, [side, message]);

  useEffect(() => {
    void load();
  }, [load, version]);

  const sum = roundCents(rows.reduce((s, r) => s + (Number(r.balance) || 0), 0));
  const columns: ColumnsType<PartnerBalance> = [
    { title: text.partner, dataIndex: 'partner_name', render: (v) => v || '(未指定)' },
    { title: '未结余额', dataIndex: 'balance', align: 'right', render: formatMoney },
  ];

  return (
    <Row gutter={16} className="tq-below-l">
      <Col xs={24} md={6}>
        <Card size="small">
          <Statistic title={`${text.ledger}未结合计`} value={formatMoney(sum)} />
          <Typography.Text type="secondary">{rows.length} 个{text.partner}</Typography.Text>
        </Card>
      </Col>
      <Col xs={24} md={18}>
        <Table<PartnerBalance>
          rowKey={(r) => `${r.partner_id}|${r.partner_name}`}
          size="small"
          columns={columns}
          dataSource={rows}
          loading={loading}
          pagination={{ pageSize: 5, hideOnSinglePage: true, size: 'small' }}
        />
      </Col>
    </Row>
  );
}

interface Filters {
  partner_id?: string;
  status?: number;
}

/** The receivable or payable ledger: per-partner balances, the item list and settling from a row. */
export default function LedgerPage({ side }: { side: LedgerSide }) {
  const text = SIDE_TEXT[side];
  const canManage = useCanManageFinance();
  const [filters, setFilters] = useState<Filters>({});
  const [partnerName, setPartnerName] = useState('');
  const [version, setVersion] = useState(0);
  const [settle, setSettle] = useState<{ item: LedgerItem | null } | null>(null);
  const list = usePagedList(
    (q) => listLedger(side, { page: q.page, page_size: q.page_size, ...filters }),
    `加载${text.ledger}失败`,
    [filters, side],
  );

  const change = (patch: Filters) => {
    setFilters((f) => {
      const next = { ...f, ...patch };
      if (!next.partner_id) delete next.partner_id;
      if (next.status === undefined || next.status === null) delete next.status;
      return next;
    });
    list.resetPage();
  };

  const columns: ColumnsType<LedgerItem> = [
    { title: text.no, key: 'no', render: (_, r) => ledgerNo(side, r) },
    { title: '业务单号', dataIndex: 'doc_no', render: orDash },
    { title: text.partner, dataIndex: 'partner_name', render: orDash },
    { title: '金额', dataIndex: 'total_amount', align: 'right', render: formatMoney },
    { title: '已结', dataIndex: 'paid_amount', align: 'right', render: formatMoney },
    { title: '余额', dataIndex: 'balance', align: 'right', render: formatMoney },
    { title: '状态', dataIndex: 'status', render: (s) => <LedgerStatusTag status={s} /> },
    { title: '到期日', dataIndex: 'due_date', render: orDash },
    { title: '创建时间', dataIndex: 'created_at', render: (v: unknown) => showStamp(side, 'created_at', v) },
    ...(canManage
      ? [
          {
            title: '操作',
            key: 'op',
            render: (_: unknown, r: LedgerItem) =>
              isOpenItem(r) ? (
                <Button type="link" size="small" onClick={() => setSettle({ item: r })}>
                  {text.action}
                </Button>
              ) : null,
          },
        ]
      : []),
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          {text.ledger}
        </Typography.Title>
        {canManage && (
          <Button type="primary" onClick={() => setSettle({ item: null })}>
            新建{text.doc}
          </Button>
        )}
      </Space>
      <BalanceSummary side={side} version={version} />
      <Space wrap className="tq-below-l">
        <PartnerSelect
          types={text.partnerTypes}
          value={filters.partner_id}
          currentName={partnerName}
          placeholder={`筛选${text.partner}`}
          style={{ width: 220 }}
          onChange={(p) => {
            setPartnerName(p?.name ?? '');
            change({ partner_id: p?.id ?? '' });
          }}
        />
        <Select
          allowClear
          placeholder="状态"
          style={{ width: 140 }}
          value={filters.status}
          onChange={(v?: number) => change({ status: v })}
          options={LEDGER_STATUS.map((s) => ({ value: s.value, label: s.label }))}
        />
      </Space>
      <Table<LedgerItem>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
        scroll={{ x: 'max-content' }}
      />
      <SettleModal
        side={side}
        open={settle !== null}
        item={settle?.item}
        onClose={() => setSettle(null)}
        onSaved={() => {
          setSettle(null);
          setVersion((v) => v + 1);
          void list.reload();
        }}
      />
    </Card>
  );
}
