import { App, Button, Drawer, List, Popconfirm } from 'antd';
import { useCallback, useState } from 'react';
import { errorText } from '../../api/errors';
import { createPending, deletePending, listPending, type PosPendingOrder } from '../../api/pos';
import { rowsOf } from '../../components/usePagedList';
import { formatMoney, formatQty } from '../../utils/format';
import { showStamp } from '../../utils/time';
import { packCart, pendingTotals, unpackCart, type CartItem } from './posLogic';

/** What parking and resuming need of the sale on the till. */
export interface HeldSale {
  cart: CartItem[];
  memberId?: string;
  /** Empties the till after the sale was parked. */
  clear: () => void;
  /** Puts a parked cart (and its member, when it has one) on the empty till. */
  restore: (items: CartItem[], memberId: string) => void;
}

/** The parked sales: park the sale on the till, list them, resume or delete one. */
export function useHeldOrders(sale: HeldSale) {
  const { message } = App.useApp();
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<PosPendingOrder[]>([]);

  const load = useCallback(async () => {
    try {
      const res = await listPending();
      setPending(rowsOf(res.data));
    } catch (err) {
      message.error(errorText(err, '读取挂单失败'));
    }
  }, [message]);

  const park = async () => {
    if (sale.cart.length === 0) return;
    try {
      await createPending({ member_id: sale.memberId, cart_data: packCart(sale.cart) });
      message.success('已挂单');
      sale.clear();
    } catch (err) {
      message.error(errorText(err, '挂单失败'));
    }
  };

  const resume = async (p: PosPendingOrder) => {
    if (sale.cart.length > 0) {
      message.warning('请先结算或挂起当前购物车');
      return;
    }
    const items = unpackCart(p.cart_data);
    try {
      await deletePending(p.id);
    } catch (err) {
      message.error(errorText(err, '取单失败'));
      return;
    }
    sale.restore(items, p.member_id && p.member_id !== '0' ? p.member_id : '');
    setOpen(false);
  };

  const drop = async (p: PosPendingOrder) => {
    try {
      await deletePending(p.id);
      void load();
    } catch (err) {
      message.error(errorText(err, '删除挂单失败'));
    }
  };

  const show = () => {
    setOpen(true);
    void load();
  };

  return { open, close: () => setOpen(false), show, pending, park, resume, drop };
}

export type HeldOrders = ReturnType<typeof useHeldOrders>;

/** The drawer of parked sales. */
export function HeldOrdersDrawer({ held }: { held: HeldOrders }) {
  return (
    <Drawer title="挂单列表" open={held.open} onClose={held.close} width={420}>
      <List
        dataSource={held.pending}
        locale={{ emptyText: '暂无挂单' }}
        renderItem={(p) => {
          const t = pendingTotals(p);
          return (
            <List.Item
              actions={[
                <Button key="resume" type="link" onClick={() => void held.resume(p)}>
                  取单
                </Button>,
                <Popconfirm key="del" title="删除该挂单?" onConfirm={() => void held.drop(p)}>
                  <Button type="link" danger>
                    删除
                  </Button>
                </Popconfirm>,
              ]}
            >
              <List.Item.Meta
                title={p.pending_no}
                description={`${t.items.length} 种 ${formatQty(t.qty)} 件，¥${formatMoney(t.amount)}，${showStamp('pos_pending', 'created_at', p.created_at)}`}
              />
            </List.Item>
          );
        }}
      />
    </Drawer>
  );
}
