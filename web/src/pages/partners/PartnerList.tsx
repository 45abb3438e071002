import { App, Button, Card, Col, Form, Input, Modal, Row, Select, Space, Table, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  createPartner,
  deletePartner,
  listPartnerCategories,
  listPartners,
  updatePartner,
  type Partner,
  type PartnerCategory,
} from '../../api/partner';
import { exportPartners, importPartners } from '../../api/transfer';
import CsvTransferButtons from '../../components/CsvTransferButtons';
import { RowActions } from '../../components/RowActions';
import SearchBox from '../../components/SearchBox';
import { ActiveTag, orDash } from '../../components/tags';
import { rowsOf, usePagedList } from '../../components/usePagedList';
import PartnerDetailDrawer from './PartnerDetailDrawer';
import { PARTNER_TYPES, partnerBody, partnerTypeLabel, type PartnerFormValues } from './partnerLogic';

export default function PartnerList() {
  const { message } = App.useApp();
  const list = usePagedList((q) => listPartners(q), '加载失败');
  const [categories, setCategories] = useState<PartnerCategory[]>([]);
  const [editing, setEditing] = useState<Partner | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [detailId, setDetailId] = useState<string | null>(null);
  const [form] = Form.useForm<PartnerFormValues>();

  useEffect(() => {
    listPartnerCategories()
      .then((r) => setCategories(rowsOf(r.data)))
      .catch(() => message.warning('加载分类失败'));
  }, [message]);

  const openForm = (row: Partner | null) => {
    setEditing(row);
    form.resetFields();
    form.setFieldsValue(
      row
        ? {
            partner_name: row.partner_name,
            partner_type: row.partner_type,
            category_id: row.category_id ?? undefined,
            short_name: row.short_name ?? '',
            credit_code: row.credit_code ?? '',
            remark: row.remark ?? '',
          }
        : { partner_type: 'customer' },
    );
    setOpen(true);
  };

  const save = async () => {
    let v: PartnerFormValues;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      const body = partnerBody(editing, v, categories);
      if (editing) await updatePartner(editing.id, body);
      else await createPartner(body);
      message.success(editing ? '更新成功' : '创建成功');
      setOpen(false);
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (p: Partner) => {
    try {
      await deletePartner(p.id);
      message.success('删除成功');
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  // A partner may name a category that is gone; keep its stored name on show.
  const categoryOptions = categories.map((c) => ({ value: c.id, label: c.category_name }));
  if (editing?.category_id && !categories.some((c) => c.id === editing.category_id)) {
    categoryOptions.push({ value: editing.category_id, label: editing.category_name || editing.category_id });
  }

  const columns: ColumnsType<Partner> = [
    {
      title: '名称',
      dataIndex: 'partner_name',
      sorter: (a, b) => a.partner_name.localeCompare(b.partner_name, 'zh-CN'),
    },
    { title: '类型', dataIndex: 'partner_type', render: partnerTypeLabel },
    { title: '分类', dataIndex: 'category_name', render: orDash },
    { title: '联系人', dataIndex: 'default_contact', render: orDash },
    { title: '电话', dataIndex: 'default_phone', render: orDash },
    { title: '状态', dataIndex: 'is_active', render: (v) => <ActiveTag value={v} /> },
    {
      title: '操作',
      key: 'op',
      render: (_, p) => (
        <RowActions
          name={p.partner_name}
          onDetail={() => setDetailId(p.id)}
          onEdit={() => openForm(p)}
          onRemove={() => remove(p)}
        />
      ),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          往来单位
        </Typography.Title>
        <Space wrap>
          <SearchBox placeholder="搜索" onSearch={list.setKeyword} />
          <Button type="primary" onClick={() => openForm(null)}>
            新增
          </Button>
          <CsvTransferButtons
            onExport={() => exportPartners({ keyword: list.query.keyword })}
            onImport={importPartners}
            onImported={() => void list.reload()}
          />
        </Space>
      </Space>
      <Table<Partner>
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
        width={560}
        title={editing ? '编辑往来单位' : '新增往来单位'}
        onCancel={() => setOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Row gutter={12}>
            <Col span={12}>
              <Form.Item label="名称" name="partner_name" rules={[{ required: true, message: '请输入' }]}>
                <Input />
              </Form.Item>
            </Col>
            <Col span={12}>
              <Form.Item label="类型" name="partner_type">
                <Select options={PARTNER_TYPES} />
              </Form.Item>
            </Col>
            <Col span={12}>
              <Form.Item label="分类" name="category_id">
                <Select
                  allowClear
                  placeholder="请选择"
                  options={categoryOptions}
                />
              </Form.Item>
            </Col>
            <Col span={12}>
              <Form.Item label="简称" name="short_name">
                <Input />
              </Form.Item>
            </Col>
            <Col span={24}>
              <Form.Item label="信用代码" name="credit_code">
                <Input />
              </Form.Item>
            </Col>
            <Col span={24}>
              <Form.Item label="备注" name="remark">
                <Input.TextArea rows={2} />
              </Form.Item>
            </Col>
          </Row>
        </Form>
      </Modal>
      <PartnerDetailDrawer partnerId={detailId} onClose={() => setDetailId(null)} />
    </Card>
  );
}
