import { Alert, App, Button, Card, DatePicker, Descriptions, Drawer, Input, Select, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { Dayjs } from 'dayjs';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  getTransaction,
  listTransactions,
  type PosPayment,
  type PosTransaction,
  type PosTransactionLine,
  type TransactionDetail,
} from '../../api/pos';
import type { PageData } from '../../api/product';
import { orDash } from '../../components/tags';
import { itemsOf, usePagedList } from '../../components/usePagedList';
import { formatMoney, formatQty } from '../../utils/format';
import { stampText, withinRange } from './posLogic';
import RefundModal from './RefundModal';
import { useCan } from './useCan';

const TYPES = [
  { value: 'sale', label: '销售' },
  { value: 'refund', label: '退货' },
];

// A date range is not a server filter: the newest-first list is walked back page by page until it
// passes the start of the range, at most this many rows.
const RANGE_PAGE = 100;
const RANGE_LIMIT = 2000;

export const TxnTypeTag = ({ type }: { type: unknown }) =>
  type === 'refund' ? <Tag color="orange">退货</Tag> : <Tag color="blue">销售</Tag>;

interface Filters {
  txn_type?: string;
  txn_no?: string;
  range?: [Dayjs, Dayjs] | null;
}

async function fetchPage(
  f: Filters,
  q: { page: number; page_size: number },
  onCapped: (capped: boolean) => void,
): Promise<{ data: PageData<PosTransaction> }> {
  const empty = { items: [] as PosTransaction[], total: 0, page: q.page, page_size: q.page_size };
  if (f.txn_no) {
    try {
      const res = await getTransaction(f.txn_no);
      const t = res.data?.transaction;
      const ok = t && (!f.txn_type || t.txn_type === f.txn_type);
      return { data: ok ? { ...empty, items: [t], total: 1 } : empty };
    } catch (err) {
      if ((err as { status?: number }).status === 404) return { data: empty };
      throw err;
    }
  }
  if (!f.range) {
    onCapped(false);
    const res = await listTransactions({ ...q, txn_type: f.txn_type || undefined });
    return { data: res.data ?? empty };
  }
  const from = f.range[0].startOf('day').valueOf();
  const to = f.range[1].add(1, 'day').startOf('day').valueOf();
  const kept: PosTransaction[] = [];
  let capped = true;
  for (let page = 1; page * RANGE_PAGE <= RANGE_LIMIT; page++) {
    const res = await listTransactions({ page, page_size: RANGE_PAGE, txn_type: f.txn_type || undefined });
    const rows = itemsOf(res.data);
    const r = withinRange(rows, from, to);
    kept.push(...r.kept);
    if (r.passed || rows.length < RANGE_PAGE) {
      capped = false;
      break;
    }
  }
  onCapped(capped);
  const start = (q.page - 1) * q.page_size;
  return { data: { ...empty, items: kept.slice(start, start + q.page_size), total: kept.length } };
}

function DetailDrawer({ txnNo, onClose, onRefund }: { txnNo: string | null; onClose: () => void; onRefund?: (no: string) => void }) {
  const { message } = App.useApp();
  const [detail, setDetail] = useState<TransactionDetail | null>(null);
  useEffect(() => {
    setDetail(null);
    if (!txnNo) return;
    let alive = true;
    getTransaction(txnNo)
      .then((r) => alive && setDetail(r.data))
      .catch((err) => alive && message.error(errorText(err, '加载交易失败')));
    return () => {
      alive = false;
    };
  }, [txnNo, message]);
  const t = detail?.transaction;
  return (
    <Drawer
      open={!!txnNo}
      width={760}
      title={`交易详情 ${txnNo ?? ''}`}
      onClose={onClose}
      extra={
        t?.txn_type === 'sale' && onRefund ? (
          <Button danger onClick={() => onRefund(t.txn_no)}>
            退货
          </Button>
        ) : null
      }
    >
      {t && (
        <>
          <Descriptions size="small" column={2} bordered className="tq-below-l">
            <Descriptions.Item label="单号">{t.txn_no}</Descriptions.Item>
            <Descriptions.Item label="类型">
              <TxnTypeTag type={t.txn_type} />
            </Descriptions.Item>
            <Descriptions.Item label="时间">{stampText(t.created_at)}</Descriptions.Item>
            <Descriptions.Item label="原单号">{orDash(t.ref_txn_no)}</Descriptions.Item>
            <Descriptions.Item label="数量">{formatQty(t.total_qty)}</Descriptions.Item>
            <Descriptions.Item label="金额">¥{formatMoney(t.total_amount)}</Descriptions.Item>
            <Descriptions.Item label="优惠">¥{formatMoney(t.discount_amount)}</Descriptions.Item>
            <Descriptions.Item label="实收">¥{formatMoney(t.paid_amount)}</Descriptions.Item>
            <Descriptions.Item label="使用积分">{t.points_used}</Descriptions.Item>
            <Descriptions.Item label="获得积分">{t.points_earned}</Descriptions.Item>
            <Descriptions.Item label="备注" span={2}>
              {orDash(t.remark)}
            </Descriptions.Item>
          </Descriptions>
          <Typography.Title level={5}>商品明细</Typography.Title>
          <Table<PosTransactionLine>
            rowKey="line_no"
            size="small"
            pagination={false}
            dataSource={detail?.lines ?? []}
            columns={[
              { title: '#', dataIndex: 'line_no', width: 48 },
              { title: '商品', key: 'p', render: (_, l) => l.product_name || l.product_code || l.product_id },
              { title: '条码', dataIndex: 'barcode', render: orDash },
              { title: '数量', dataIndex: 'qty', render: formatQty },
              { title: '单价', dataIndex: 'sell_price', align: 'right', render: formatMoney },
              { title: '金额', dataIndex: 'amount', align: 'right', render: formatMoney },
            ]}
          />
          {t.txn_type === 'sale' && (
            <>
              <Typography.Title level={5} className="tq-above-l">
                支付明细
              </Typography.Title>
              <Table<PosPayment>
                rowKey="id"
                size="small"
                pagination={false}
                dataSource={detail?.payments ?? []}
                columns={[
                  { title: '支付方式', dataIndex: 'method_name', render: orDash },
                  { title: '金额', dataIndex: 'amount', align: 'right', render: formatMoney },
                  { title: '找零', dataIndex: 'change_amount', align: 'right', render: formatMoney },
                ]}
              />
            </>
          )}
        </>
      )}
    </Drawer>
  );
}

export default function PosTransactions() {
  const canRefund = useCan('PosRefund');
  const [filters, setFilters] = useState<Filters>({});
  const [capped, setCapped] = useState(false);
  const [detailNo, setDetailNo] = useState<string | null>(null);
  const [refundNo, setRefundNo] = useState<string | null>(null);
  const list = usePagedList<PosTransaction>(
    (q) => fetchPage(filters, q, setCapped),
    '加载交易记录失败',
    [filters],
  );

  const change = (patch: Filters) => {
    setFilters((f) => ({ ...f, ...patch }));
    list.resetPage();
  };

  const columns: ColumnsType<PosTransaction> = [
    { title: '单号', dataIndex: 'txn_no' },
    { title: '类型', dataIndex: 'txn_type', render: (t) => <TxnTypeTag type={t} /> },
    { title: '时间', dataIndex: 'created_at', render: stampText },
    { title: '数量', dataIndex: 'total_qty', align: 'right', render: formatQty },
    { title: '金额', dataIndex: 'total_amount', align: 'right', render: formatMoney },
    { title: '实收', dataIndex: 'paid_amount', align: 'right', render: formatMoney },
    { title: '原单号', dataIndex: 'ref_txn_no', render: orDash },
    {
      title: '操作',
      key: 'op',
      render: (_, t) => (
        <Space size={0}>
          <Button type="link" size="small" onClick={() => setDetailNo(t.txn_no)}>
            详情
          </Button>
          {canRefund && t.txn_type === 'sale' && (
            <Button type="link" size="small" danger onClick={() => setRefundNo(t.txn_no)}>
              退货
            </Button>
          )}
        </Space>
      ),
    },
  ];

  return (
    <Card>
      <Space className="tq-below-l" wrap>
        <Typography.Title level={4} className="tq-flush">
          交易记录
        </Typography.Title>
        <Input.Search
          allowClear
          placeholder="按单号查询"
          style={{ width: 240 }}
          onSearch={(v) => change({ txn_no: v.trim() || undefined })}
        />
        <Select
          allowClear
          placeholder="全部类型"
          style={{ width: 120 }}
          options={TYPES}
          value={filters.txn_type}
          onChange={(v) => change({ txn_type: v })}
        />
        <DatePicker.RangePicker
          value={filters.range ?? null}
          onChange={(r) => change({ range: r && r[0] && r[1] ? [r[0], r[1]] : null })}
        />
      </Space>
      {capped && filters.range && !filters.txn_no && (
        <Alert
          type="info"
          showIcon
          className="tq-below-m"
          message={`按日期筛选只查找最近 ${RANGE_LIMIT} 笔交易，更早的交易请缩小其他条件。`}
        />
      )}
      <Table<PosTransaction>
        rowKey="txn_no"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <DetailDrawer txnNo={detailNo} onClose={() => setDetailNo(null)} onRefund={canRefund ? setRefundNo : undefined} />
      <RefundModal
        open={!!refundNo}
        initialTxnNo={refundNo ?? ''}
        onClose={() => setRefundNo(null)}
        onDone={() => {
          setDetailNo(null);
          void list.reload();
        }}
      />
    </Card>
  );
}
