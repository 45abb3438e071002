import { DeleteOutlined, PlusOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, InputNumber, List, Select, Space, Statistic } from 'antd';
import { useEffect, useState } from 'react';
import type { Member } from '../../api/member';
import { listPaymentMethods, type PaymentMethod } from '../../api/warehouse';
import { rowsOf } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { CASH, POINTS_PER_YUAN, settle, STORED_VALUE, type PaymentEntry } from './posLogic';
import { TONE } from '../../utils/tones';

/**
 * The payments of the sale: the shop's active payment methods and what the cashier entered. Until
 * the cashier enters payments the whole bill is taken as cash.
 */
export function useTillPayment(due: number, member: Member | null) {
  const { message } = App.useApp();
  const [methods, setMethods] = useState<PaymentMethod[]>([]);
  const [payments, setPayments] = useState<PaymentEntry[]>([]);

  useEffect(() => {
    listPaymentMethods()
      .then((r) => setMethods(rowsOf(r.data).filter((m) => Number(m.is_active) !== 0)))
      .catch(() => message.warning('支付方式加载失败'));
  }, [message]);

  const cashMethod = methods.find((m) => m.method_name === CASH);
  const entries: PaymentEntry[] =
    payments.length > 0 ? payments : [{ method_id: cashMethod?.id ?? '', method_name: CASH, amount: due }];
  const settlement = settle(due, entries, member);
  const cash = (amount: number): PaymentEntry => ({ method_id: cashMethod?.id ?? '', method_name: CASH, amount });

  return {
    methods,
    entries,
    settlement,
    setPayments,
    /** Forgets what was entered: the bill changed. */
    clear: () => setPayments([]),
    setEntry: (i: number, patch: Partial<PaymentEntry>) =>
      setPayments(entries.map((e, k) => (k === i ? { ...e, ...patch } : e))),
    removeEntry: (i: number) => setPayments(entries.filter((_, k) => k !== i)),
    addEntry: () => setPayments([...entries, cash(settlement.remaining)]),
    /** The member's stored value pays what it can, cash the rest. */
    payByStoredValue: (balance: number) => {
      const sv = methods.find((m) => m.method_name === STORED_VALUE);
      const use = Math.min(due, balance);
      const rest = Math.max(0, Math.round((due - use) * 100) / 100);
      const next: PaymentEntry[] = [{ method_id: sv?.id ?? '', method_name: STORED_VALUE, amount: use }];
      if (rest > 0) next.push(cash(rest));
      setPayments(next);
    },
  };
}

export type TillPayment = ReturnType<typeof useTillPayment>;

/** The settlement card: the amounts, the payment lines and the pay button. */
export function PaymentCard({
  till,
  member,
  amount,
  points,
  due,
  showProblem,
  canPay,
  paying,
  onPay,
}: {
  till: TillPayment;
  member: Member | null;
  /** The goods' amount, the points spent and what is due after them. */
  amount: number;
  points: number;
  due: number;
  /** Whether a settlement problem is worth showing (there is something to pay for). */
  showProblem: boolean;
  canPay: boolean;
  paying: boolean;
  onPay: () => void;
}) {
  const { methods, entries, settlement } = till;
  const methodOptions = methods.map((m) => ({ value: m.id, label: m.method_name }));
  return (
    <Card size="small" title="结算">
      <Space size="large" wrap>
        <Statistic title="商品金额" value={formatMoney(amount)} prefix="¥" />
        {points > 0 && <Statistic title="积分抵扣" value={formatMoney(points / POINTS_PER_YUAN)} prefix="-¥" />}
        <Statistic title="应收" value={formatMoney(due)} prefix="¥" valueStyle={{ color: TONE.due }} />
      </Space>
      <List
        size="small"
        className="tq-gap-above"
        dataSource={entries}
        renderItem={(e, i) => (
          <List.Item
            actions={[
              <Button
                key="del"
                type="text"
                size="small"
                danger
                icon={<DeleteOutlined />}
                aria-label="删除支付"
                disabled={entries.length <= 1}
                onClick={() => till.removeEntry(i)}
              />,
            ]}
          >
            <Space.Compact style={{ width: '100%' }}>
              <Select
                style={{ width: 130 }}
                value={e.method_id || e.method_name}
                aria-label="支付方式"
                options={methodOptions.length ? methodOptions : [{ value: CASH, label: CASH }]}
                onChange={(id) => {
                  const m = methods.find((x) => x.id === id);
                  till.setEntry(i, { method_id: m?.id ?? '', method_name: m?.method_name ?? String(id) });
                }}
              />
              <InputNumber
                style={{ width: '100%' }}
                min={0}
                precision={2}
                value={e.amount}
                aria-label={`支付金额 ${i + 1}`}
                onChange={(v) => till.setEntry(i, { amount: Number(v) || 0 })}
              />
            </Space.Compact>
          </List.Item>
        )}
      />
      <div className="tq-pos-pay-tools">
        <Button size="small" icon={<PlusOutlined />} onClick={till.addEntry}>
          添加支付
        </Button>
        {member && Number(member.stored_balance) > 0 && (
          <Button size="small" onClick={() => till.payByStoredValue(Number(member.stored_balance) || 0)}>
            储值卡支付
          </Button>
        )}
      </div>
      <Space size="large" wrap>
        <Statistic title="已付" value={formatMoney(settlement.tendered)} prefix="¥" />
        <Statistic title="找零" value={formatMoney(settlement.change)} prefix="¥" valueStyle={{ color: TONE.change }} />
      </Space>
      {settlement.problem && showProblem && <Alert className="tq-gap-above" type="warning" showIcon message={settlement.problem} />}
      <Button
        type="primary"
        size="large"
        block
        className="tq-pos-pay-button"
        disabled={!canPay || !!settlement.problem}
        loading={paying}
        onClick={onPay}
      >
        收款 ¥{formatMoney(due)}
      </Button>
    </Card>
  );
}
