import { Alert, App, Button, Col, Form, Input, InputNumber, Modal, Row, Select, Space } from 'antd';
import { MinusCircleOutlined, PlusOutlined } from '@ant-design/icons';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { createProduct, updateProduct, type Product } from '../../api/product';
import type { Warehouse } from '../../api/warehouse';
import {
  NATURE_OPTIONS,
  productCreateBody,
  productFormValues,
  productUpdateBody,
  type CategoryOption,
  type ProductFormValues,
} from './productLogic';

export interface ProductOptions {
  categories: CategoryOption[];
  brands: CategoryOption[];
  units: CategoryOption[];
  warehouses: Warehouse[];
  booksOpened: boolean;
}

const money = { min: 0, precision: 2, placeholder: '0.00', style: { width: '100%' } } as const;
const span = { labelCol: { span: 8 }, wrapperCol: { span: 16 } };

export default function ProductFormModal({
  open,
  product,
  options,
  onClose,
  onSaved,
}: {
  open: boolean;
  product: Product | null;
  options: ProductOptions;
  onClose: () => void;
  onSaved: () => void;
}) {
  const { message } = App.useApp();
  const [form] = Form.useForm<ProductFormValues>();
  const [saving, setSaving] = useState(false);
  const editing = !!product;

  useEffect(() => {
    if (!open) return;
    form.resetFields();
    if (product) form.setFieldsValue(productFormValues(product));
    else form.setFieldsValue({ batch_enabled: 0, barcodes: [], init_stock: [] });
  }, [open, product, form]);

  const save = async () => {
    let values: ProductFormValues;
    try {
      values = await form.validateFields();
    } catch {
      message.warning('请填写必要信息');
      return;
    }
    setSaving(true);
    try {
      if (product) {
        await updateProduct(product.id, productUpdateBody(product, values));
        message.success('更新成功');
      } else {
        await createProduct(productCreateBody(values, options.booksOpened));
        message.success('创建成功');
      }
      onSaved();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const activeWarehouses = options.warehouses
    .filter((w) => Number(w.is_active) === 1)
    .map((w) => ({ value: w.id, label: w.warehouse_name }));

  return (
    <Modal
      open={open}
      title={editing ? '编辑商品' : '新增商品'}
      width={960}
      onCancel={onClose}
      onOk={save}
      confirmLoading={saving}
      forceRender
    >
      <Form form={form} {...span} size="small">
        <Row gutter={8}>
          <Col span={6}>
            <Form.Item label="编码" name="product_code">
              <Input disabled={editing} placeholder="留空自动生成" />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="名称" name="product_name" rules={[{ required: true, message: '必填' }]}>
              <Input />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="规格" name="spec">
              <Input />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="性质" name="product_nature">
              <Select allowClear options={NATURE_OPTIONS} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="分类" name="category_id">
              <Select allowClear showSearch optionFilterProp="label" options={options.categories} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="品牌" name="brand_id">
              <Select allowClear showSearch optionFilterProp="label" options={options.brands} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="单位" name="unit_id">
              <Select allowClear showSearch optionFilterProp="label" options={options.units} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="批次" name="batch_enabled">
              <Select
                options={[
                  { value: 0, label: '否' },
                  { value: 1, label: '是' },
                ]}
              />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="成本价" name="cost_price">
              <InputNumber {...money} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="零售价" name="retail_price">
              <InputNumber {...money} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="会员价" name="member_price">
              <InputNumber {...money} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="批发价" name="wholesale_price">
              <InputNumber {...money} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="低库存" name="min_stock">
              <InputNumber min={0} style={{ width: '100%' }} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="高库存" name="max_stock">
              <InputNumber min={0} style={{ width: '100%' }} />
            </Form.Item>
          </Col>
          <Col span={6}>
            <Form.Item label="保质期" name="shelf_life_days">
              <InputNumber min={0} precision={0} placeholder="天" style={{ width: '100%' }} />
            </Form.Item>
          </Col>
        </Row>
        {!editing && (
          <Row gutter={8}>
            <Col span={12}>
              <div className="tq-below-s">条码:</div>
              <Form.List name="barcodes">
                {(fields, { add, remove }) => (
                  <>
                    {fields.map((f) => (
                      <Space key={f.key} align="baseline">
                        <Form.Item name={f.name} rules={[{ required: true, message: '条码' }]} wrapperCol={{ span: 24 }}>
                          <Input style={{ width: 220 }} />
                        </Form.Item>
                        <MinusCircleOutlined onClick={() => remove(f.name)} />
                      </Space>
                    ))}
                    <Button size="small" icon={<PlusOutlined />} onClick={() => add('')}>
                      添加
                    </Button>
                  </>
                )}
              </Form.List>
            </Col>
            <Col span={12}>
              <div className="tq-below-s">期初库存:</div>
              {options.booksOpened ? (
                <Alert
                  type="warning"
                  message="⚠️ 已开账，期初库存不可再设置。如需调整库存请使用入/出库单据或盘点单。"
                />
              ) : (
                <Form.List name="init_stock">
                  {(fields, { add, remove }) => (
                    <>
                      {fields.map((f) => (
                        <Space key={f.key} align="baseline">
                          <Form.Item
                            name={[f.name, 'warehouse_id']}
                            rules={[{ required: true, message: '选仓库' }]}
                            wrapperCol={{ span: 24 }}
                          >
                            <Select style={{ width: 180 }} options={activeWarehouses} />
                          </Form.Item>
                          <Form.Item
                            name={[f.name, 'qty']}
                            rules={[{ required: true, message: '数量' }]}
                            wrapperCol={{ span: 24 }}
                          >
                            <InputNumber min={0} style={{ width: 120 }} />
                          </Form.Item>
                          <MinusCircleOutlined onClick={() => remove(f.name)} />
                        </Space>
                      ))}
                      <Button size="small" icon={<PlusOutlined />} onClick={() => add({})}>
                        添加仓库
                      </Button>
                    </>
                  )}
                </Form.List>
              )}
            </Col>
          </Row>
        )}
      </Form>
    </Modal>
  );
}
