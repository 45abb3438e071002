import { Alert, App, AutoComplete, Form, Input, InputNumber, Modal, Space, Table, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../api/errors';
import { createSettleDoc, listLedger, type LedgerItem, type LedgerSide } from '../../api/finance';
import PartnerSelect from '../../components/PartnerSelect';
import { useLatest } from '../../components/useLatest';
import { itemsOf } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { showStamp } from '../../utils/time';
import { isOpenItem, ledgerNo, linesTotal, PAYMENT_METHODS, settleLines, SIDE_TEXT } from './financeLogic';

type Partner = { id: string; name: string };

/**
 * The open items of one partner: open and partly settled ones, each asked for on its own since the
 * list filters by one status at a time; oldest first, the order in which they are usually settled.
 */
async function openItemsOf(side: LedgerSide, partnerId: string): Promise<LedgerItem[]> {
  const pages = await Promise.all(
    [0, 1].map((status) => listLedger(side, { page: 1, page_size: 100, partner_id: partnerId, status })),
  );
  const byId = new Map<string, LedgerItem>();
  for (const p of pages) for (const it of itemsOf(p.data)) if (isOpenItem(it)) byId.set(it.id, it);
  return [...byId.values()].sort((a, b) => String(a.created_at ?? '').localeCompare(String(b.created_at ?? '')));
}

/**
 * A receipt from a customer (receivable side) or a payment to a supplier (payable side): pick the
 * partner, tick the open items it settles and the amount for each.
 */
export default function SettleModal({
  side,
  open,
  item,
  onClose,
  onSaved,
}: {
  side: LedgerSide;
  open: boolean;
  /** An item to start from (a row action of the ledger list); its partner is chosen with it. */
  item?: LedgerItem | null;
  onClose: () => void;
  onSaved: () => void;
}) {
  const text = SIDE_TEXT[side];
  const { message } = App.useApp();
  const [partner, setPartner] = useState<Partner | null>(null);
  const [items, setItems] = useState<LedgerItem[]>([]);
  const [loading, setLoading] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [amounts, setAmounts] = useState<Record<string, number | null>>({});
  const [paymentMethod, setPaymentMethod] = useState('现金');
  const [remark, setRemark] = useState('');
  const [saving, setSaving] = useState(false);
  const seq = useRef(0);

  const pick = (ids: string[], rows: LedgerItem[]) => {
    setSelected(ids);
    setAmounts((prev) => {
      const next: Record<string, number | null> = {};
      for (const id of ids) {
        const row = rows.find((r) => r.id === id);
        next[id] = prev[id] ?? (row ? Number(row.balance) : null);
      }
      return next;
    });
  };

  const load = (p: Partner | null, preselect?: string) => {
    const mine = ++seq.current;
    setItems([]);
    setSelected([]);
    setAmounts({});
    if (!p) return;
    setLoading(true);
    openItemsOf(side, p.id)
      .then((rows) => {
        if (mine !== seq.current) return;
        setItems(rows);
        if (preselect && rows.some((r) => r.id === preselect)) pick([preselect], rows);
      })
      .catch((err) => mine === seq.current && message.error(errorText(err, `加载未结清${text.ledger}失败`)))
      .finally(() => mine === seq.current && setLoading(false));
  };

  // Opening the dialog (or another item) starts it afresh with the functions of that render.
  const actions = useLatest({ load, pick });
  useEffect(() => {
    if (!open) return;
    setPaymentMethod('现金');
    setRemark('');
    if (item?.partner_id) {
      const p = { id: item.partner_id, name: item.partner_name ?? '' };
      setPartner(p);
      actions.current.load(p, item.id);
    } else {
      // An item without a partner can only be settled on its own.
      ++seq.current;
      setPartner(null);
      const rows = item && isOpenItem(item) ? [item] : [];
      setItems(rows);
      setSelected([]);
      setAmounts({});
      if (rows.length) actions.current.pick([rows[0].id], rows);
    }
  }, [open, item, actions]);

  const chosen = useMemo(() => items.filter((r) => selected.includes(r.id)), [items, selected]);
  const lines = useMemo(() => settleLines(chosen, amounts), [chosen, amounts]);
  const total = linesTotal(lines);
  const missing = chosen.length > lines.length;

  const save = async () => {
    if (lines.length === 0) {
      message.warning(`请勾选要${text.action}的${text.ledger}并填写金额`);
      return;
    }
    if (missing) {
      message.warning('勾选的每一行金额都必须大于0');
      return;
    }
    setSaving(true);
    try {
      const res = await createSettleDoc(side, {
        ...(partner ? { partner_id: partner.id, partner_name: partner.name } : {}),
        payment_method: paymentMethod.trim(),
        remark: remark.trim(),
        lines,
      });
      const no = side === 'receivable' ? res.data?.receipt_no : res.data?.payment_no;
      message.success(`${text.doc}已保存${no ? `：${no}` : ''}`);
      onSaved();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const columns: ColumnsType<LedgerItem> = [
    { title: text.no, key: 'no', render: (_, r) => ledgerNo(side, r) },
    { title: '业务单号', dataIndex: 'doc_no', render: (v) => v || '-' },
    { title: '金额', dataIndex: 'total_amount', align: 'right', render: formatMoney },
    { title: '已结', dataIndex: 'paid_amount', align: 'right', render: formatMoney },
    { title: '余额', dataIndex: 'balance', align: 'right', render: formatMoney },
    {
      title: `本次${text.action}`,
      key: 'amount',
      width: 150,
      render: (_, r) => (
        <InputNumber
          aria-label={`本次${text.action} ${ledgerNo(side, r)}`}
          size="small"
          min={0}
          max={Number(r.balance)}
          precision={2}
          disabled={!selected.includes(r.id)}
          value={selected.includes(r.id) ? amounts[r.id] : null}
          onChange={(v) => setAmounts((a) => ({ ...a, [r.id]: v === null ? null : Number(v) }))}
        />
      ),
    },
    { title: '日期', dataIndex: 'created_at', render: (v: unknown) => showStamp(side, 'created_at', v) },
  ];

  return (
    <Modal
      open={open}
      title={`新建${text.doc}`}
      width={860}
      onCancel={onClose}
      onOk={save}
      okText={`确认${text.action}`}
      confirmLoading={saving}
      destroyOnHidden
    >
      <Form layout="vertical">
        <Space wrap size="large" align="start">
          <Form.Item label={text.partner} required={!item || Boolean(item.partner_id)}>
            <PartnerSelect
              types={text.partnerTypes}
              value={partner?.id}
              currentName={partner?.name}
              placeholder={`选择${text.partner}`}
              style={{ width: 240 }}
              onChange={(p) => {
                setPartner(p);
                load(p);
              }}
            />
          </Form.Item>
          <Form.Item label={`${text.action}方式`}>
            <AutoComplete
              style={{ width: 160 }}
              value={paymentMethod}
              options={PAYMENT_METHODS.map((v) => ({ value: v }))}
              onChange={(v: string) => setPaymentMethod(v ?? '')}
            />
          </Form.Item>
          <Form.Item label="备注">
            <Input style={{ width: 260 }} value={remark} maxLength={200} onChange={(e) => setRemark(e.target.value)} />
          </Form.Item>
        </Space>
      </Form>
      {partner && !loading && items.length === 0 && (
        <Alert type="info" showIcon className="tq-below-m" message={`该${text.partner}没有未结清的${text.ledger}`} />
      )}
      <Table<LedgerItem>
        rowKey="id"
        size="small"
        columns={columns}
        dataSource={items}
        loading={loading}
        pagination={false}
        scroll={{ x: 'max-content', y: 320 }}
        rowSelection={{ selectedRowKeys: selected, onChange: (keys) => pick(keys.map(String), items) }}
      />
      <Typography.Paragraph strong className="tq-above-m" style={{ textAlign: 'right' }}>
        本次{text.action}合计：¥{formatMoney(total)}（{lines.length} 笔）
      </Typography.Paragraph>
    </Modal>
  );
}
