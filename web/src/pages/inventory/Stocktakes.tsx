import { Alert, App, Button, Card, Form, Input, Modal, Select, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { errorText } from '../../api/errors';
import { createStocktake, listStocktakes, type CountHeader } from '../../api/stocktake';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { useWarehouses } from '../../components/useWarehouses';
import { stampCell } from '../../utils/time';

export const CountStatusTag = ({ status }: { status: unknown }) =>
  Number(status) === 0 ? <Tag color="orange">草稿</Tag> : <Tag color="green">已完成</Tag>;

export default function Stocktakes() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const { warehouses } = useWarehouses();
  const list = usePagedList((q) => listStocktakes({ page: q.page, page_size: q.page_size }), '加载失败');
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<{ warehouse_id: string; remark?: string }>();

  const warehouseName = (h: CountHeader) =>
    h.warehouse_name || warehouses.find((w) => w.id === h.warehouse_id)?.warehouse_name || '-';

  const create = async () => {
    let v: { warehouse_id: string; remark?: string };
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    const wh = warehouses.find((w) => w.id === v.warehouse_id);
    setSaving(true);
    try {
      const res = await createStocktake({
        warehouse_id: v.warehouse_id,
        warehouse_name: wh?.warehouse_name ?? '',
        remark: v.remark ?? '',
      });
      message.success('盘点单已创建，正在跳转录入...');
      setOpen(false);
      const id = res.data?.id;
      if (id) navigate(`/inventory/stocktake/${id}`);
      else void list.reload();
    } catch (err) {
      message.error(errorText(err, '创建失败'));
    } finally {
      setSaving(false);
    }
  };

  const columns: ColumnsType<CountHeader> = [
    { title: '盘点单号', dataIndex: 'count_no' },
    { title: '仓库', key: 'wh', render: (_, h) => warehouseName(h) },
    { title: '状态', dataIndex: 'status', render: (s) => <CountStatusTag status={s} /> },
    { title: '操作人', dataIndex: 'operator_name', render: orDash },
    { title: '备注', dataIndex: 'remark', render: orDash },
    { title: '创建时间', dataIndex: 'created_at', render: stampCell('stocktake', 'created_at') },
    {
      title: '操作',
      key: 'op',
      render: (_, h) => (
        <Space size={0}>
          <Button type="link" size="small" onClick={() => navigate(`/inventory/stocktake/${h.id}`)}>
            {Number(h.status) === 0 ? '录入' : '查看'}
          </Button>
          {Number(h.status) === 1 && (
            <Button type="link" size="small" onClick={() => navigate(`/inventory/stocktake/${h.id}?tab=diff`)}>
              差异
            </Button>
          )}
        </Space>
      ),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head">
        <Typography.Title level={4}>
          库存盘点
        </Typography.Title>
        <Button
          type="primary"
          onClick={() => {
            form.resetFields();
            setOpen(true);
          }}
        >
          新建盘点单
        </Button>
      </Space>
      <Table<CountHeader>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <Modal
        open={open}
        title="新建盘点单"
        onCancel={() => setOpen(false)}
        onOk={create}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label="盘点仓库" name="warehouse_id" rules={[{ required: true, message: '请选择仓库' }]}>
            <Select
              placeholder="选择要盘点的仓库"
              options={warehouses.map((w) => ({ value: w.id, label: w.warehouse_name }))}
            />
          </Form.Item>
          <Form.Item label="备注" name="remark">
            <Input.TextArea maxLength={200} showCount placeholder="如月度盘点、年终盘点等" />
          </Form.Item>
        </Form>
        <Alert type="info" showIcon message="创建后系统将自动按当前库存生成明细行，进入详情页录入实盘数量。" />
      </Modal>
    </Card>
  );
}
