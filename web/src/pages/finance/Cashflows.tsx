import { AutoComplete, Button, Card, DatePicker, Select, Space, Statistic, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { Dayjs } from 'dayjs';
import { useMemo, useState } from 'react';
import { listCashflows, type Cashflow } from '../../api/finance';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { compactStampCell } from '../../components/StampCell';
import ExpenseModal from './ExpenseModal';
import { cashflowSums, EXPENSE_CATEGORIES, FLOW_TYPES, SYSTEM_CATEGORIES } from './financeLogic';
import { useCanManageFinance } from './useFinancePerms';
import { TONE } from '../../utils/tones';

interface Filters {
  flow_type?: string;
  category?: string;
  from?: string;
  to?: string;
}

const CATEGORY_OPTIONS = [...SYSTEM_CATEGORIES, ...EXPENSE_CATEGORIES].map((v) => ({ value: v }));

export function FlowTypeTag({ type }: { type: unknown }) {
  const t = FLOW_TYPES.find((f) => f.value === type);
  return t ? <Tag color={t.color}>{t.label}</Tag> : <Tag>{String(type ?? '-')}</Tag>;
}

// A cell text cut with an ellipsis past `max` pixels, whole on hover.
function clipped(max: number) {
  return (v: unknown) => {
    const text = orDash(v);
    return (
      <span className="tq-clip" style={{ maxWidth: max }} title={text}>
        {text}
      </span>
    );
  };
}

export default function Cashflows() {
  const canManage = useCanManageFinance();
  const [filters, setFilters] = useState<Filters>({});
  const [category, setCategory] = useState('');
  const [expenseOpen, setExpenseOpen] = useState(false);
  const list = usePagedList(
    (q) => listCashflows({ page: q.page, page_size: q.page_size, ...filters }),
    '加载收支流水失败',
    [filters],
  );
  const sums = useMemo(() => cashflowSums(list.items), [list.items]);

  const change = (patch: Filters) => {
    setFilters((f) => {
      const next = { ...f, ...patch };
      for (const k of Object.keys(next) as (keyof Filters)[]) if (!next[k]) delete next[k];
      return next;
    });
    list.resetPage();
  };

  const columns: ColumnsType<Cashflow> = [
    { title: '流水号', dataIndex: 'flow_no', fixed: 'left' },
    { title: '日期', dataIndex: 'flow_date', render: orDash },
    { title: '类型', dataIndex: 'flow_type', render: (t) => <FlowTypeTag type={t} /> },
    { title: '类别', dataIndex: 'category', render: orDash },
    {
      title: '金额',
      dataIndex: 'amount',
      align: 'right',
      render: (a, r) => {
        // Expenses are stored positive; a refund is a negative income.
        const signed = r.flow_type === 'expense' ? -(Number(a) || 0) : Number(a) || 0;
        return (
          <span style={{ color: signed < 0 ? TONE.danger : TONE.success }}>
            {signed > 0 ? '+' : ''}
            {formatMoney(signed)}
          </span>
        );
      },
    },
    { title: '支付方式', dataIndex: 'payment_method', render: orDash },
    // Free texts give way first on a narrow screen; the whole text shows on hover. The table is as wide
    // as its content (scroll x max-content), where a column's width does not cut a cell: the text's own
    // box is bounded instead.
    { title: '关联单号', dataIndex: 'ref_no', width: 128, render: clipped(112) },
    { title: '往来单位', dataIndex: 'partner_name', width: 76, render: clipped(60) },
    { title: '备注', dataIndex: 'remark', width: 76, render: clipped(60) },
    { title: '记账时间', dataIndex: 'created_at', render: compactStampCell('cashflow', 'created_at') },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          收支流水
        </Typography.Title>
        {canManage && (
          <Button type="primary" onClick={() => setExpenseOpen(true)}>
            登记费用
          </Button>
        )}
      </Space>
      <Space wrap className="tq-below-l" style={{ display: 'flex' }}>
        <DatePicker.RangePicker
          placeholder={['开始日期', '结束日期']}
          onChange={(range: [Dayjs | null, Dayjs | null] | null) =>
            change({ from: range?.[0]?.format('YYYY-MM-DD') ?? '', to: range?.[1]?.format('YYYY-MM-DD') ?? '' })
          }
        />
        <Select
          allowClear
          placeholder="收支类型"
          style={{ width: 120 }}
          value={filters.flow_type}
          onChange={(v) => change({ flow_type: v ?? '' })}
          options={FLOW_TYPES.map((f) => ({ value: f.value, label: f.label }))}
        />
        <AutoComplete
          allowClear
          placeholder="类别"
          style={{ width: 160 }}
          value={category}
          options={CATEGORY_OPTIONS}
          filterOption
          onChange={(v: string | undefined) => {
            setCategory(v ?? '');
            // A cleared box or a picked option filters at once; typed text waits for Enter.
            if (!v || CATEGORY_OPTIONS.some((o) => o.value === v)) change({ category: v ?? '' });
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') change({ category: category.trim() });
          }}
        />
      </Space>
      <Space size="large" className="tq-below-l" style={{ display: 'flex' }} wrap>
        <Statistic title="记录数" value={list.total} />
        <Statistic title="本页收入" value={formatMoney(sums.income)} valueStyle={{ color: TONE.success }} />
        <Statistic title="本页支出" value={formatMoney(sums.expense)} valueStyle={{ color: TONE.danger }} />
        <Statistic title="本页净额" value={formatMoney(sums.net)} />
      </Space>
      <Table<Cashflow>
        rowKey="id"
        size="small"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
        scroll={{ x: 'max-content' }}
      />
      <ExpenseModal
        open={expenseOpen}
        onClose={() => setExpenseOpen(false)}
        onSaved={() => {
          setExpenseOpen(false);
          void list.reload();
        }}
      />
    </Card>
  );
}
