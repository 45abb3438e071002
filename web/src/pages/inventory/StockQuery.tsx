import { Button, Card, Select, Space, Table, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useEffect, useState } from 'react';
import { listStock, type StockItem } from '../../api/inventory';
import ProductSelect from '../../components/ProductSelect';
import ReplenishModal from './ReplenishModal';
import { usePagedList } from '../../components/usePagedList';
import { useWarehouses } from '../../components/useWarehouses';
import { formatMoney, formatQty } from '../../utils/format';
import { stockQtyColor } from './stocktakeLogic';
import { showStamp } from '../../utils/time';

const EMPTY = { data: { items: [], total: 0, page: 1, page_size: 20 } };

export default function StockQuery() {
  const { warehouses } = useWarehouses();
  const [warehouseId, setWarehouseId] = useState<string | undefined>(undefined);
  const [product, setProduct] = useState<{ id: string; label: string } | null>(null);
  const [replenishOpen, setReplenishOpen] = useState(false);

  useEffect(() => {
    if (warehouseId || warehouses.length === 0) return;
    const def = warehouses.find((w) => Number(w.is_default) === 1) ?? warehouses[0];
    setWarehouseId(def.id);
  }, [warehouses, warehouseId]);

  // Nothing is asked for until a warehouse is chosen.
  const list = usePagedList(
    (q) =>
      warehouseId
        ? listStock({ page: q.page, page_size: q.page_size, warehouse_id: warehouseId, product_id: product?.id })
        : Promise.resolve(EMPTY),
    '加载失败',
    [warehouseId, product?.id],
  );

  const columns: ColumnsType<StockItem> = [
    { title: '商品名称', dataIndex: 'product_name' },
    { title: '编码', dataIndex: 'product_code' },
    {
      title: '库存数量',
      dataIndex: 'qty',
      align: 'right',
      render: (qty: number, r) => (
        <span style={{ fontWeight: 600, color: stockQtyColor(Number(qty), Number(r.min_stock ?? 0)) }}>
          {formatQty(qty)}
          {r.unit_name ? ` ${r.unit_name}` : ''}
        </span>
      ),
    },
    { title: '库存金额', dataIndex: 'cost_amount', align: 'right', render: formatMoney },
    { title: '平均成本', dataIndex: 'avg_cost', align: 'right', render: formatMoney },
    {
      title: '更新时间',
      dataIndex: 'last_moved_at',
      render: (v: string | null | undefined, r) =>
        v ? showStamp('stock', 'last_moved_at', v) : showStamp('stock', 'updated_at', r.updated_at),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          库存查询
        </Typography.Title>
        <Space wrap>
          <span>仓库：</span>
          <Select
            style={{ width: 180 }}
            placeholder="选择仓库"
            value={warehouseId}
            onChange={(v) => {
              setWarehouseId(v);
              list.resetPage();
            }}
            options={warehouses.map((w) => ({ value: w.id, label: w.warehouse_name }))}
          />
          <ProductSelect
            style={{ width: 260 }}
            placeholder="搜索商品 (名称/编码)"
            value={product?.id}
            currentLabel={product?.label}
            onPick={(p) => {
              setProduct({ id: p.id, label: `${p.product_code} ${p.product_name}` });
              list.resetPage();
            }}
            onClear={() => {
              setProduct(null);
              list.resetPage();
            }}
          />
          <Button disabled={!warehouseId} onClick={() => setReplenishOpen(true)}>
            补货建议
          </Button>
        </Space>
      </Space>
      <Table<StockItem>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <ReplenishModal warehouseId={replenishOpen ? (warehouseId ?? null) : null} onClose={() => setReplenishOpen(false)} />
    </Card>
  );
}
