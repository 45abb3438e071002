import { DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { App, Button, DatePicker, Form, Input, InputNumber, Modal, Select, Space, Spin, Table } from 'antd';
import dayjs, { type Dayjs } from 'dayjs';
import { useEffect, useRef, useState } from 'react';
import { auditDocument, createDocument, getDocument, updateDocument } from '../../api/document';
import { errorText } from '../../api/errors';
import { getLastPurchasePrice, type Product } from '../../api/product';
import type { SalesSettings } from '../../api/settings';
import type { Warehouse } from '../../api/warehouse';
import PartnerSelect from '../../components/PartnerSelect';
import ProductSelect, { productLabel } from '../../components/ProductSelect';
import { formatMoney, formatQty } from '../../utils/format';
import {
  applyProduct,
  buildDocBody,
  docTotals,
  formSubtitle,
  lastPriceToast,
  lineAmount,
  lineFromDoc,
  newLineKey,
  partnerTypesFor,
  partnerWord,
  partnerWordSpaced,
  typeLabel,
  wantsLastPurchasePrice,
  type EditLine,
} from './docLogic';
import './document.css';

interface HeadValues {
  partner_id?: string;
  doc_date?: Dayjs;
  warehouse_id?: string;
  remark?: string;
}

const emptyLine = (): EditLine => ({ key: newLineKey(), qty: 1, price: 0 });

/** The paper-style form of one document: new (docNo null) or an existing one. */
export default function DocumentEditor({
  open,
  docType,
  docNo,
  settings,
  warehouses,
  onClose,
  onSaved,
}: {
  open: boolean;
  docType: string;
  docNo: string | null;
  settings: Partial<SalesSettings> | null;
  warehouses: Warehouse[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const { message } = App.useApp();
  const [form] = Form.useForm<HeadValues>();
  const [lines, setLines] = useState<EditLine[]>([emptyLine()]);
  const [partnerName, setPartnerName] = useState('');
  const [stored, setStored] = useState<{ warehouse_id?: string; warehouse_name?: string }>({});
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const linesRef = useRef(lines);
  linesRef.current = lines;
  const word = partnerWord(docType);

  useEffect(() => {
    if (!open) return;
    form.resetFields();
    setStored({});
    setPartnerName('');
    if (!docNo) {
      form.setFieldsValue({ doc_date: dayjs() });
      setLines([emptyLine()]);
      return;
    }
    let alive = true;
    setLoading(true);
    getDocument(docNo)
      .then((r) => {
        if (!alive) return;
        const d = r.data;
        if (!d) {
          message.error('单据不存在');
          return;
        }
        form.setFieldsValue({
          partner_id: d.partner_id ?? undefined,
          doc_date: d.doc_date ? dayjs(d.doc_date) : dayjs(),
          warehouse_id: d.warehouse_id ?? undefined,
          remark: d.remark ?? '',
        });
        setPartnerName(d.partner_name ?? '');
        setStored({ warehouse_id: d.warehouse_id ?? undefined, warehouse_name: d.warehouse_name ?? undefined });
        const ls = (d.lines ?? []).map(lineFromDoc);
        setLines(ls.length ? ls : [emptyLine()]);
      })
      .catch((err) => alive && message.error(errorText(err, '单据不存在')))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [open, docNo, form, message]);

  const patch = (key: string, change: Partial<EditLine>) =>
    setLines((ls) => ls.map((l) => (l.key === key ? { ...l, ...change } : l)));

  const pick = (key: string, p: Product) => {
    setLines((ls) => ls.map((l) => (l.key === key ? applyProduct(l, p, docType, settings) : l)));
    if (!wantsLastPurchasePrice(docType, settings)) return;
    getLastPurchasePrice(p.id, form.getFieldValue('warehouse_id'))
      .then((r) => {
        const last = r.data;
        if (!last?.found || !(Number(last.cost_price) > 0)) return;
        // The user may have chosen another product meanwhile.
        const line = linesRef.current.find((l) => l.key === key);
        if (line?.product_id !== p.id) return;
        patch(key, { price: last.cost_price, cost_price: last.cost_price });
        message.info(lastPriceToast(last.cost_price, last.doc_no));
      })
      .catch((err) => console.warn('last purchase price', err));
  };

  const warehouseOptions = warehouses
    .filter((w) => Number(w.is_active) === 1 || w.id === stored.warehouse_id)
    .map((w) => ({ value: w.id, label: w.warehouse_name }));
  if (stored.warehouse_id && !warehouseOptions.some((o) => o.value === stored.warehouse_id)) {
    warehouseOptions.push({ value: stored.warehouse_id, label: stored.warehouse_name || stored.warehouse_id });
  }

  const submit = async () => {
    let v: HeadValues;
    try {
      v = await form.validateFields();
    } catch {
      message.warning('请填写必要信息');
      return;
    }
    const wh = warehouseOptions.find((o) => o.value === v.warehouse_id);
    const built = buildDocBody(
      docType,
      {
        doc_date: (v.doc_date ?? dayjs()).format('YYYY-MM-DD'),
        partner_id: v.partner_id,
        partner_name: partnerName,
        warehouse_id: v.warehouse_id,
        warehouse_name: wh?.label ?? '',
        remark: v.remark ?? '',
      },
      lines,
      1,
    );
    if ('error' in built) {
      message.warning(built.error);
      return;
    }
    setSaving(true);
    try {
      if (docNo) {
        await updateDocument(docNo, built.body);
        message.success('修改成功');
        onSaved();
        return;
      }
      const res = await createDocument(built.body);
      const no = res.data?.doc_no;
      if (no) {
        try {
          await auditDocument(no);
          message.success('提交并审核成功');
        } catch (err) {
          message.warning(`单据已保存，但审核失败: ${errorText(err, '请手动审核')}`);
        }
      } else {
        message.success('提交成功');
      }
      onSaved();
    } catch (err) {
      message.error(errorText(err, '提交失败，请重试'));
    } finally {
      setSaving(false);
    }
  };

  const totals = docTotals(lines);

  return (
    <Modal
      open={open}
      width={780}
      onCancel={onClose}
      title={null}
      forceRender
      footer={
        <Space>
          <Button onClick={onClose}>取消</Button>
          <Button type="primary" loading={saving} onClick={submit}>
            {docNo ? '保存修改' : '提交单据'}
          </Button>
        </Space>
      }
    >
      <Spin spinning={loading}>
        <div className="tq-paper">
          <div className="tq-paper-head">
            <div>
              <div className="tq-paper-title">{typeLabel(docType)}</div>
              <div className="tq-paper-sub">{formSubtitle(docType)}</div>
            </div>
            <div className="tq-paper-no">
              {docNo ? (
                <>
                  <div>编辑单据</div>
                  <strong>{docNo}</strong>
                </>
              ) : (
                <>
                  <div>单据编号</div>
                  <strong>自动生成</strong>
                </>
              )}
            </div>
          </div>
          <Form form={form} layout="horizontal" labelCol={{ flex: '72px' }} className="tq-paper-fields">
            <Form.Item
              label={<span style={{ whiteSpace: 'pre' }}>{partnerWordSpaced(docType)}</span>}
              name="partner_id"
              rules={[{ required: true, message: `请选择${word}` }]}
              getValueFromEvent={(p: { id: string } | null) => p?.id}
            >
              <PartnerSelect
                types={partnerTypesFor(docType)}
                currentName={partnerName}
                placeholder="── 选择往来单位 ──"
                onChange={(p) => setPartnerName(p?.name ?? '')}
              />
            </Form.Item>
            <Form.Item label={<span style={{ whiteSpace: 'pre' }}>日  期</span>} name="doc_date">
              <DatePicker style={{ width: '100%' }} allowClear={false} />
            </Form.Item>
            <Form.Item
              label={<span style={{ whiteSpace: 'pre' }}>仓  库</span>}
              name="warehouse_id"
              rules={[{ required: true, message: '请选择仓库' }]}
            >
              <Select placeholder="── 选择仓库 ──" options={warehouseOptions} />
            </Form.Item>
            <Form.Item label={<span style={{ whiteSpace: 'pre' }}>备  注</span>} name="remark">
              <Input />
            </Form.Item>
          </Form>
          <Table<EditLine>
            size="small"
            rowKey="key"
            pagination={false}
            dataSource={lines}
            columns={[
              { title: '行', key: 'no', width: 44, render: (_, __, i) => i + 1 },
              {
                title: '商品名称',
                key: 'product',
                render: (_, l) => (
                  <ProductSelect
                    style={{ width: 220 }}
                    value={l.product_id}
                    currentLabel={productLabel(l.product_code, l.product_name)}
                    onPick={(p) => pick(l.key, p)}
                  />
                ),
              },
              { title: '规格', dataIndex: 'spec', render: (v) => v || '-' },
              {
                title: '数量',
                key: 'qty',
                width: 100,
                render: (_, l) => (
                  <InputNumber
                    min={0.01}
                    value={l.qty}
                    style={{ width: '100%' }}
                    onChange={(v) => patch(l.key, { qty: Number(v ?? 0) })}
                  />
                ),
              },
              {
                title: '单价',
                key: 'price',
                width: 120,
                render: (_, l) => (
                  <InputNumber
                    min={0}
                    precision={2}
                    prefix="¥"
                    value={l.price}
                    style={{ width: '100%' }}
                    onChange={(v) => patch(l.key, { price: Number(v ?? 0) })}
                  />
                ),
              },
              {
                title: '金额',
                key: 'amount',
                align: 'right',
                render: (_, l) => formatMoney(lineAmount(l.qty, l.price)),
              },
              {
                title: '',
                key: 'rm',
                width: 40,
                render: (_, l) =>
                  lines.length > 1 ? (
                    <Button
                      type="text"
                      danger
                      size="small"
                      icon={<DeleteOutlined />}
                      onClick={() => setLines((ls) => ls.filter((x) => x.key !== l.key))}
                    />
                  ) : null,
              },
            ]}
          />
          <Button
            type="dashed"
            block
            icon={<PlusOutlined />}
            className="tq-above-s"
            onClick={() => setLines((ls) => [...ls, emptyLine()])}
          >
            添加商品行
          </Button>
          <div className="tq-paper-totals">
            <span>
              合计数量 <strong>{formatQty(totals.qty)}</strong>
            </span>
            <span>
              合计金额 <strong>¥{formatMoney(totals.amount)}</strong>
            </span>
          </div>
        </div>
      </Spin>
    </Modal>
  );
}
