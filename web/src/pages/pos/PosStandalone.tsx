import { ArrowLeftOutlined, PrinterOutlined, RollbackOutlined, UnorderedListOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, Select, Space, Tag, Typography } from 'antd';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { errorText } from '../../api/errors';
import { checkout, type PosShift } from '../../api/pos';
import { refusedText } from '../../api/refusal';
import { useWarehouses } from '../../components/useWarehouses';
import { canAccess, useAuthStore } from '../../stores/auth';
import { formatMoney } from '../../utils/format';
import { getItem, removeItem, setItem, STORAGE_KEYS } from '../../utils/storage';
import { showStamp } from '../../utils/time';
import { autoPrintTarget, receiptView } from './deviceLogic';
import { amountDue, cartBody, cartTotals, maxRedeemablePoints, packSale, priced, setQty, unpackSale, type CartItem } from './posLogic';
import RefundModal from './RefundModal';
import { CloseShiftModal, OpenShiftModal } from './ShiftDialogs';
import { CartPanel, useTillCart } from './TillCart';
import { DeviceSelects, ReceiptModal, useTillDevices, type LastSale } from './TillDevices';
import { HeldOrdersDrawer, useHeldOrders } from './TillHeldOrders';
import { MemberCard, useTillMember } from './TillMember';
import { PaymentCard, useTillPayment } from './TillPayment';
import { missingTillNeeds, needsText } from './tillNeeds';
import { useCan } from './useCan';
import { useShift } from './useShift';

/** The till: the cart, member and payment parts of one sale, the parked sales, shifts and devices. */
export default function PosStandalone() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const user = useAuthStore((s) => s.user);
  const canRefund = useCan('PosRefund');
  const cashierName = user?.real_name || user?.username || '';
  const { warehouses, refused: warehousesRefused } = useWarehouses();
  const permissions = useAuthStore((s) => s.permissions);
  const missing = useMemo(() => missingTillNeeds((code) => canAccess(user, permissions, code)), [user, permissions]);
  const [warehouseId, setWarehouseId] = useState<string>('');
  const { shift, state: shiftState, setShift, setState: setShiftState, reload: reloadShift } = useShift();
  const devices = useTillDevices();

  // A reload must not lose the sale being rung up: the cart, the member and the warehouse are kept
  // in the browser under the cashier's own key until the sale is paid, parked or cleared.
  const saleKey = `${STORAGE_KEYS.posSale}-${user?.tenant_id ?? ''}-${user?.id ?? ''}`;
  const [kept] = useState(() => unpackSale(getItem(saleKey)));
  // Entered payments stop fitting whenever the bill changes; the payment part is made below.
  const clearPayments = () => payment.clear();
  const cart = useTillCart(kept.cart, clearPayments);
  const member = useTillMember(kept.member_id, kept.points_used, clearPayments);

  // What each line costs with the member attached (or not); the stored cart keeps both prices.
  const charged = useMemo(() => priced(cart.cart, member.member), [cart.cart, member.member]);
  const totals = useMemo(() => cartTotals(charged), [charged]);
  const maxPoints = maxRedeemablePoints(member.member, totals.amount);
  const points = Math.min(member.pointsUsed, maxPoints);
  const due = amountDue(totals.amount, points);
  const payment = useTillPayment(due, member.member);
  const { settlement } = payment;

  const [paying, setPaying] = useState(false);
  const [lastSale, setLastSale] = useState<LastSale | null>(null);
  const [refundOpen, setRefundOpen] = useState(false);
  const [openShift, setOpenShift] = useState(false);
  const [closing, setClosing] = useState<PosShift | null>(null);

  const { cart: lines } = cart;
  const memberId = member.member?.id ?? member.beingRead.current;
  useEffect(() => {
    if (lines.length === 0 && !memberId) removeItem(saleKey);
    else setItem(saleKey, packSale({ cart: lines, member_id: memberId, warehouse_id: warehouseId, points_used: member.pointsUsed }));
  }, [saleKey, lines, memberId, warehouseId, member.pointsUsed]);

  useEffect(() => {
    if (!warehouseId && warehouses.length) {
      const kw = warehouses.find((x) => x.id === kept.warehouse_id);
      if (kw) {
        setWarehouseId(kw.id);
        return;
      }
      const w = warehouses.find((x) => Number(x.is_default) === 1 && Number(x.is_active) !== 0) ?? warehouses[0];
      setWarehouseId(w.id);
    }
  }, [warehouses, warehouseId, kept.warehouse_id]);

  // Only the first look at the shift asks to open one; after a close the cashier sees the figures first.
  const prompted = useRef(false);
  useEffect(() => {
    if (shiftState === 'none' && !prompted.current) setOpenShift(true);
    if (shiftState !== 'loading') prompted.current = true;
  }, [shiftState]);

  const canSell = lines.length > 0 && !!warehouseId && shiftState !== 'none' && shiftState !== 'loading';

  const clearSale = () => {
    cart.setCart([]);
    member.reset();
    payment.clear();
  };

  const held = useHeldOrders({
    cart: lines,
    memberId: member.member?.id,
    clear: clearSale,
    restore: (items, id) => {
      cart.setCart(items);
      payment.clear();
      member.reset();
      if (id) member.readBack(id);
      cart.focusScan();
    },
  });

  const weigh = async (c: CartItem) => {
    const qty = await devices.readScale();
    if (qty === null) return;
    cart.setCart((cs) => setQty(cs, c.product_id, qty));
    payment.clear();
  };

  const pay = async () => {
    if (!canSell) return;
    if (settlement.problem) {
      message.warning(settlement.problem);
      return;
    }
    setPaying(true);
    try {
      const res = await checkout({
        warehouse_id: warehouseId,
        member_id: member.member?.id,
        shift_id: shift?.id,
        points_used: points > 0 ? points : undefined,
        lines: cartBody(charged),
        payments: settlement.payments,
      });
      const sale: LastSale = {
        txn: res.data,
        change: settlement.change,
        receipt: receiptView(
          devices.template,
          {
            txn_no: res.data.txn_no,
            time: showStamp('pos_checkout_answer', 'created_at', res.data.created_at),
            cashier: cashierName,
            member: member.member?.member_name,
            paid: Number(res.data.paid_amount) || 0,
            change: settlement.change,
            discount: Number(res.data.discount_amount) || 0,
          },
          charged,
        ),
      };
      setLastSale(sale);
      const target = autoPrintTarget(devices.salesSettings, devices.printer);
      if (target) void devices.printSale(sale, target);
      message.success(`收款成功${settlement.change > 0 ? `，找零 ¥${formatMoney(settlement.change)}` : ''}`);
      clearSale();
    } catch (err) {
      message.error(errorText(err, '结算失败'));
      // The shift may have been ended elsewhere; the header shows what holds now.
      if (shift) void reloadShift();
    } finally {
      setPaying(false);
      cart.focusScan();
    }
  };

  return (
    <div className="tq-pos">
      <header className="tq-pos-head">
        <Button icon={<ArrowLeftOutlined />} onClick={() => navigate('/dashboard')}>
          返回后台
        </Button>
        <Typography.Title level={4}>收银台</Typography.Title>
        <span>收银员：{cashierName}</span>
        {warehousesRefused ? (
          <Tag color="red" title="无法选择出货仓库，不能收款">
            {refusedText('InventoryView')}
          </Tag>
        ) : (
          <Select
            size="small"
            style={{ width: 150 }}
            value={warehouseId || undefined}
            placeholder="出货仓库"
            aria-label="出货仓库"
            options={warehouses.map((w) => ({ value: w.id, label: w.warehouse_name }))}
            onChange={setWarehouseId}
          />
        )}
        <DeviceSelects devices={devices} />
        <span className="tq-grow" />
        {shift ? (
          <Tag color="green">班次 {shift.shift_no}</Tag>
        ) : shiftState === 'none' ? (
          <Tag color="red">未开班</Tag>
        ) : shiftState === 'refused' ? (
          <Tag color="orange" className="tq-shift-refused" title="无法读取当前班次，本单不计入班次">
            {refusedText('PosShiftView')}
          </Tag>
        ) : shiftState === 'unknown' ? (
          <Space size={4} className="tq-shift-unknown">
            <Tag color="orange">班次未知</Tag>
            <Button size="small" onClick={() => void reloadShift()}>
              重试
            </Button>
          </Space>
        ) : null}
        <Button icon={<UnorderedListOutlined />} onClick={held.show}>
          取单
        </Button>
        {canRefund && (
          <Button icon={<RollbackOutlined />} onClick={() => setRefundOpen(true)}>
            退货
          </Button>
        )}
        {shift ? (
          <Button danger onClick={() => setClosing(shift)}>
            交班
          </Button>
        ) : (
          shiftState === 'none' && (
            <Button type="primary" onClick={() => setOpenShift(true)}>
              开班
            </Button>
          )
        )}
      </header>

      <main className="tq-pos-main">
        <Card className="tq-pos-cart" styles={{ body: { padding: 16 } }}>
          {missing.length > 0 && (
            <Alert
              className="tq-till-missing tq-gap-below"
              type="error"
              showIcon
              message={`当前账号缺少收银台所需的权限：${needsText(missing)}`}
              description="请管理员在「角色管理」中为该角色勾选这些权限。"
            />
          )}
          {shiftState === 'none' && (
            <Alert
              className="tq-gap-below"
              type="warning"
              showIcon
              message="当前没有进行中的班次，请先开班再收银。"
              action={
                <Button size="small" type="primary" onClick={() => setOpenShift(true)}>
                  开班
                </Button>
              }
            />
          )}
          <CartPanel
            till={cart}
            charged={charged}
            qty={totals.qty}
            storePrice={devices.storePrice}
            weigh={(c) => void weigh(c)}
            onPark={held.park}
            onClear={clearSale}
          />
          {lastSale && (
            <Alert
              className="tq-gap-above"
              type="success"
              showIcon
              closable
              onClose={() => setLastSale(null)}
              message={`上一单 ${lastSale.txn.txn_no}：实收 ¥${formatMoney(lastSale.txn.paid_amount)}，找零 ¥${formatMoney(lastSale.change)}`}
              action={
                <Button size="small" icon={<PrinterOutlined />} onClick={() => void devices.printSale(lastSale, devices.reprintTarget)}>
                  打印小票
                </Button>
              }
            />
          )}
        </Card>

        <div className="tq-pos-side">
          <MemberCard till={member} points={points} maxPoints={maxPoints} onChange={clearPayments} />
          <PaymentCard
            till={payment}
            member={member.member}
            amount={totals.amount}
            points={points}
            due={due}
            showProblem={lines.length > 0}
            canPay={canSell}
            paying={paying}
            onPay={pay}
          />
        </div>
      </main>

      <HeldOrdersDrawer held={held} />
      <ReceiptModal receipt={devices.receipt} onClose={devices.closeReceipt} />
      <RefundModal open={refundOpen} shiftId={shift?.id} onClose={() => setRefundOpen(false)} />
      <OpenShiftModal
        open={openShift}
        cashierName={cashierName}
        onClose={() => setOpenShift(false)}
        onOpened={(s) => {
          setShift(s);
          setShiftState('open');
          setOpenShift(false);
          cart.focusScan();
        }}
      />
      <CloseShiftModal
        shift={closing}
        onClose={() => setClosing(null)}
        onEnded={() => {
          setShift(null);
          setShiftState('none');
        }}
      />
    </div>
  );
}
