import { Alert, App, Button, Descriptions, Input, InputNumber, Modal, Space, Table, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { getCurrentShift, getTransaction, refund, type PosTransaction, type TransactionDetail } from '../../api/pos';
import { formatMoney } from '../../utils/format';
import { refundLines, refundMoney, refundPicks, refundText, refundTotal, stampText, type RefundPick } from './posLogic';

/**
 * Refund of a past sale: find the sale by its number, choose lines and quantities, send the refund.
 * The goods go back to the warehouse the sale took them from.
 */
export default function RefundModal({
  open,
  initialTxnNo = '',
  shiftId,
  onClose,
  onDone,
}: {
  open: boolean;
  initialTxnNo?: string;
  shiftId?: string;
  onClose: () => void;
  onDone?: (t: PosTransaction) => void;
}) {
  const { message } = App.useApp();
  const [txnNo, setTxnNo] = useState(initialTxnNo);
  const [detail, setDetail] = useState<TransactionDetail | null>(null);
  const [picks, setPicks] = useState<RefundPick[]>([]);
  const [finding, setFinding] = useState(false);
  const [saving, setSaving] = useState(false);
  const [remark, setRemark] = useState('');
  // Outside the till the refund is booked on the user's open shift, if any: its money leaves that drawer.
  const [ownShift, setOwnShift] = useState<{ id: string; shift_no: string } | null>(null);

  const find = async (no: string) => {
    const n = no.trim();
    if (!n) return;
    setFinding(true);
    setDetail(null);
    setPicks([]);
    try {
      const res = await getTransaction(n);
      const d = res.data;
      if (!d?.transaction) throw new Error('交易不存在');
      if (d.transaction.txn_type !== 'sale') {
        message.warning('只能退售卖交易');
        return;
      }
      setDetail(d);
      setPicks(refundPicks(d.lines));
    } catch (err) {
      message.error(errorText(err, '查询交易失败'));
    } finally {
      setFinding(false);
    }
  };

  useEffect(() => {
    if (!open) return;
    setTxnNo(initialTxnNo);
    setDetail(null);
    setPicks([]);
    setRemark('');
    setOwnShift(null);
    if (!shiftId) {
      getCurrentShift()
        .then((r) => r.data?.id && Number(r.data.status) === 0 && setOwnShift({ id: r.data.id, shift_no: r.data.shift_no }))
        .catch(() => undefined);
    }
    if (initialTxnNo) void find(initialTxnNo);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, initialTxnNo, shiftId]);

  const lines = refundLines(picks);
  const total = refundTotal(picks);
  // What goes back is the sale's money, not its line amounts: a discount or redeemed points are not paid out.
  const back = refundMoney(detail?.transaction, detail?.payments, total);

  const submit = async () => {
    if (!detail || lines.length === 0) return;
    setSaving(true);
    try {
      const res = await refund({
        ref_txn_no: detail.transaction.txn_no,
        warehouse_id: detail.transaction.warehouse_id,
        shift_id: shiftId || ownShift?.id || undefined,
        remark: remark.trim() || undefined,
        lines,
      });
      message.success(refundText(res.data, total));
      onDone?.(res.data);
      onClose();
    } catch (err) {
      message.error(errorText(err, '退货失败'));
    } finally {
      setSaving(false);
    }
  };

  const setPick = (lineNo: number, qty: number | null) =>
    setPicks((ps) => ps.map((p) => (p.line_no === lineNo ? { ...p, qty: Math.max(0, Math.min(Number(qty) || 0, p.sold)) } : p)));

  return (
    <Modal
      open={open}
      width={720}
      title="退货"
      onCancel={onClose}
      destroyOnClose
      footer={
        <Space>
          <Typography.Text strong>
            {`退款金额：¥${formatMoney(back.money)}` +
              (back.stored > 0 ? `（退回储值 ¥${formatMoney(back.stored)}，应退 ¥${formatMoney(back.paid)}）` : '')}
          </Typography.Text>
          <Button onClick={onClose}>取消</Button>
          <Button type="primary" danger disabled={lines.length === 0} loading={saving} onClick={submit}>
            确认退货
          </Button>
        </Space>
      }
    >
      <Input.Search
        placeholder="输入原销售单号"
        enterButton="查询"
        value={txnNo}
        loading={finding}
        onChange={(e) => setTxnNo(e.target.value)}
        onSearch={(v) => void find(v)}
        style={{ marginBottom: 16 }}
        aria-label="原销售单号"
      />
      {detail && (
        <>
          <Descriptions size="small" column={3} className="tq-below-m">
            <Descriptions.Item label="单号">{detail.transaction.txn_no}</Descriptions.Item>
            <Descriptions.Item label="时间">{stampText(detail.transaction.created_at)}</Descriptions.Item>
            <Descriptions.Item label="金额">¥{formatMoney(detail.transaction.total_amount)}</Descriptions.Item>
          </Descriptions>
          <Alert
            type="info"
            showIcon
            className="tq-below-m"
            message={`填写每个商品的退货数量，数量为 0 的行不退。${ownShift ? `退款计入当前班次 ${ownShift.shift_no}。` : ''}`}
          />
          <Table<RefundPick>
            rowKey="line_no"
            size="small"
            pagination={false}
            dataSource={picks}
            columns={[
              { title: '商品', dataIndex: 'product_name' },
              { title: '售出数量', dataIndex: 'sold' },
              { title: '单价', dataIndex: 'sell_price', align: 'right', render: formatMoney },
              {
                title: '退货数量',
                key: 'qty',
                render: (_, p) => (
                  <Space.Compact>
                    <InputNumber
                      min={0}
                      max={p.sold}
                      value={p.qty}
                      onChange={(v) => setPick(p.line_no, v)}
                      aria-label={`退货数量 ${p.product_name}`}
                    />
                    <Button onClick={() => setPick(p.line_no, p.sold)}>全退</Button>
                  </Space.Compact>
                ),
              },
            ]}
          />
          <Input
            style={{ marginTop: 12 }}
            placeholder="退货原因(选填)"
            maxLength={100}
            value={remark}
            onChange={(e) => setRemark(e.target.value)}
          />
        </>
      )}
    </Modal>
  );
}
