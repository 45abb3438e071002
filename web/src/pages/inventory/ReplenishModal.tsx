import { App, Modal, Table, Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { analyzeReplenish, urgencyTag, type Suggestion } from '../../api/transfer';

/** The reorder suggestions of one warehouse, most urgent first. */
export default function ReplenishModal({ warehouseId, onClose }: { warehouseId: string | null; onClose: () => void }) {
  const { message } = App.useApp();
  const [rows, setRows] = useState<Suggestion[]>([]);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    setRows([]);
    if (!warehouseId) return;
    let alive = true;
    setLoading(true);
    analyzeReplenish(warehouseId)
      .then((r) => alive && setRows(sortSuggestions(r.data?.items ?? [])))
      .catch((err) => alive && message.error(errorText(err, '加载补货建议失败')))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [warehouseId, message]);

  const columns: ColumnsType<Suggestion> = [
    { title: '商品编码', dataIndex: 'product_code' },
    { title: '商品名称', dataIndex: 'product_name' },
    { title: '当前库存', dataIndex: 'current_stock' },
    { title: '日均消耗', dataIndex: 'avg_daily_sales' },
    { title: '可售天数', dataIndex: 'days_of_stock' },
    { title: '再订货点', dataIndex: 'reorder_point' },
    { title: '建议补货', dataIndex: 'suggest_qty' },
    {
      title: '紧急程度',
      dataIndex: 'urgency',
      render: (u: string) => {
        const t = urgencyTag(u);
        return <Tag color={t.color}>{t.label}</Tag>;
      },
    },
  ];

  return (
    <Modal open={!!warehouseId} onCancel={onClose} footer={null} width={900} title="补货建议">
      <Table<Suggestion>
        rowKey="product_id"
        size="small"
        loading={loading}
        columns={columns}
        dataSource={rows}
        pagination={{ pageSize: 20 }}
        locale={{ emptyText: '暂无补货建议' }}
      />
    </Modal>
  );
}

/** Most urgent first; within one urgency the server's order (largest consumption first) stays. */
export function sortSuggestions(items: Suggestion[]): Suggestion[] {
  return items
    .map((s, i) => ({ s, i }))
    .sort((a, b) => urgencyTag(a.s.urgency).rank - urgencyTag(b.s.urgency).rank || a.i - b.i)
    .map((x) => x.s);
}
