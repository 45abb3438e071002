import { App, Button, Card, DatePicker, Input, Select, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { Dayjs } from 'dayjs';
import { useState } from 'react';
import { errorText } from '../../api/errors';
import { listStockLog, type StockLogItem } from '../../api/inventory';
import { downloadReport } from '../../api/report';
import ProductSelect from '../../components/ProductSelect';
import { usePagedList } from '../../components/usePagedList';
import { useWarehouses } from '../../components/useWarehouses';
import { formatMoney, formatQty } from '../../utils/format';
import { stampCell, utcBoundsOfLocalDays } from '../../utils/time';
import { stockMoveName } from '../../utils/names';

interface Filters {
  doc_no?: string;
  from?: string;
  to?: string;
  warehouse_id?: string;
  product_id?: string;
}

function utcFilterDays(f: Filters): Pick<Filters, 'from' | 'to'> {
  const b = utcBoundsOfLocalDays(f.from, f.to);
  const out: Pick<Filters, 'from' | 'to'> = {};
  if (b.from) out.from = b.from;
  if (b.to) out.to = b.to;
  return out;
}

export default function StockLog() {
  const { message } = App.useApp();
  const { warehouses } = useWarehouses();
  const [filters, setFilters] = useState<Filters>({});
  const [productLabel, setProductLabel] = useState('');
  const [exporting, setExporting] = useState(false);
  const list = usePagedList(
    // The log's stamps are UTC: the picked local days go to the server as UTC bounds.
    (q) => listStockLog({ page: q.page, page_size: q.page_size, ...filters, ...utcFilterDays(filters) }),
    '加载失败',
    [filters],
  );

  const change = (patch: Filters) => {
    setFilters((f) => {
      const next = { ...f, ...patch };
      for (const k of Object.keys(next) as (keyof Filters)[]) if (!next[k]) delete next[k];
      return next;
    });
    list.resetPage();
  };

  const exportFile = async () => {
    setExporting(true);
    try {
      await downloadReport({ report: 'stock_flow', ...filters });
      message.success('导出成功');
    } catch (err) {
      message.error(errorText(err, '导出失败'));
    } finally {
      setExporting(false);
    }
  };

  const columns: ColumnsType<StockLogItem> = [
    { title: '单据编号', dataIndex: 'doc_no' },
    {
      title: '业务',
      dataIndex: 'biz_type',
      render: (code: string) => (
        <span>
          {stockMoveName(code) ?? code}
          {stockMoveName(code) ? (
            <Typography.Text type="secondary" className="tq-small-text" style={{ marginLeft: 4 }}>
              {code}
            </Typography.Text>
          ) : null}
        </span>
      ),
    },
    {
      title: '方向',
      dataIndex: 'direction',
      render: (d) => (Number(d) === 1 ? <Tag color="green">入库</Tag> : <Tag color="red">出库</Tag>),
    },
    { title: '商品名称', dataIndex: 'product_name' },
    { title: '编码', dataIndex: 'product_code' },
    { title: '数量', dataIndex: 'qty', align: 'right', render: formatQty },
    { title: '成本价', dataIndex: 'cost_price', align: 'right', render: formatMoney },
    { title: '金额', dataIndex: 'amount', align: 'right', render: formatMoney },
    { title: '变前', dataIndex: 'before_qty', align: 'right', render: formatQty },
    { title: '变后', dataIndex: 'after_qty', align: 'right', render: formatQty },
    { title: '时间', dataIndex: 'created_at', render: stampCell('stock_log', 'created_at') },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          库存流水
        </Typography.Title>
        <Button loading={exporting} onClick={exportFile}>
          导出
        </Button>
      </Space>
      <Space wrap className="tq-below-l">
        <Input.Search
          allowClear
          placeholder="输入单据号查询"
          style={{ width: 200 }}
          onSearch={(v) => change({ doc_no: v.trim() })}
        />
        <DatePicker.RangePicker
          placeholder={['开始日期', '结束日期']}
          onChange={(range: [Dayjs | null, Dayjs | null] | null) =>
            change({ from: range?.[0]?.format('YYYY-MM-DD') ?? '', to: range?.[1]?.format('YYYY-MM-DD') ?? '' })
          }
        />
        <Select
          allowClear
          placeholder="筛选仓库"
          style={{ width: 160 }}
          value={filters.warehouse_id}
          onChange={(v) => change({ warehouse_id: v ?? '' })}
          options={warehouses.map((w) => ({ value: w.id, label: w.warehouse_name }))}
        />
        <ProductSelect
          style={{ width: 240 }}
          placeholder="搜索商品 (名称/编码)"
          value={filters.product_id}
          currentLabel={productLabel}
          onPick={(p) => {
            setProductLabel(`${p.product_code} ${p.product_name}`);
            change({ product_id: p.id });
          }}
          onClear={() => change({ product_id: '' })}
        />
      </Space>
      <Table<StockLogItem>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
    </Card>
  );
}
