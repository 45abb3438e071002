import { DashboardOutlined, DeleteOutlined, PauseCircleOutlined, ScanOutlined } from '@ant-design/icons';
import { App, Button, Empty, Input, InputNumber, Popconfirm, Space, Table, Tag, Typography, type InputRef } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useRef, useState } from 'react';
import { findProductByBarcode } from '../../api/pos';
import { listProducts } from '../../api/product';
import { isRefused, refusedText } from '../../api/refusal';
import ProductSelect from '../../components/ProductSelect';
import { itemsOf } from '../../components/usePagedList';
import { formatMoney, formatQty } from '../../utils/format';
import { addToCart, itemOf, lineAmount, setQty, type CartItem } from './posLogic';

/**
 * The cart and the boxes that fill it: the barcode box (a barcode, else a product code) and the
 * product search. `onChange` runs on every change of the cart (the entered payments no longer fit).
 */
export function useTillCart(kept: CartItem[], onChange: () => void) {
  const { message } = App.useApp();
  const [cart, setCart] = useState<CartItem[]>(kept);
  const [scan, setScan] = useState('');
  // A new key empties the product search after a pick.
  const [searchKey, setSearchKey] = useState(0);
  const scanRef = useRef<InputRef>(null);

  const focusScan = () => setTimeout(() => scanRef.current?.focus(), 0);

  const add = (item: CartItem) => {
    setCart((c) => addToCart(c, item));
    onChange();
  };

  const setLineQty = (productId: string, qty: number) => {
    setCart((cs) => setQty(cs, productId, qty));
    onChange();
  };

  const scanCode = async (raw: string) => {
    const code = raw.trim();
    if (!code) return;
    setScan('');
    try {
      const res = await findProductByBarcode(code);
      if (res.data?.id) {
        add(itemOf(res.data, code));
        return;
      }
    } catch (err) {
      // A refused lookup found nothing out: say what is missing rather than "not found".
      if (isRefused(err)) {
        message.error(`${refusedText('GoodsView')}，无法查找条码 ${code}`);
        return;
      }
      // Not a barcode: the product code is tried next.
    }
    try {
      const res = await listProducts({ page: 1, page_size: 20, keyword: code });
      const hit = itemsOf(res.data).find((p) => p.product_code === code);
      if (hit) {
        add(itemOf(hit));
        return;
      }
    } catch {
      // Reported below as not found.
    }
    message.warning(`未找到条码为 ${code} 的商品`);
  };

  const pickSearched = (item: CartItem) => {
    add(item);
    setSearchKey((k) => k + 1);
    focusScan();
  };

  return { cart, setCart, scan, setScan, searchKey, scanRef, focusScan, add, setLineQty, scanCode, pickSearched };
}

export type TillCart = ReturnType<typeof useTillCart>;

function priceCell(v: number, c: CartItem) {
  return c.sell_price !== c.retail_price ? (
    <div className="tq-pos-price">
      <div>
        <Tag color="gold" style={{ marginInlineEnd: 4 }}>
          会员价
        </Tag>
        {formatMoney(v)}
      </div>
      <Typography.Text delete type="secondary" className="tq-small-text">
        零售 {formatMoney(c.retail_price)}
      </Typography.Text>
    </div>
  ) : (
    formatMoney(v)
  );
}

/**
 * The cart's boxes, its table (the lines as charged, `charged`) and its buttons. `storePrice` marks
 * the lines that the store's price rules price; `weigh` sets a line's quantity from the scale.
 */
export function CartPanel({
  till,
  charged,
  qty,
  storePrice,
  weigh,
  onPark,
  onClear,
}: {
  till: TillCart;
  charged: CartItem[];
  qty: number;
  storePrice: Map<string, number>;
  weigh: (c: CartItem) => void;
  onPark: () => void;
  onClear: () => void;
}) {
  const { cart, scan } = till;
  const columns: ColumnsType<CartItem> = [
    {
      title: '商品',
      key: 'name',
      render: (_, c) => (
        <div>
          <div>{c.product_name}</div>
          <Typography.Text type="secondary" className="tq-small-text">
            {[c.product_code, c.barcode && c.barcode !== c.product_code ? c.barcode : '', c.spec].filter(Boolean).join(' · ')}
          </Typography.Text>
        </div>
      ),
    },
    {
      title: '单价',
      dataIndex: 'sell_price',
      align: 'right',
      width: 110,
      render: (v, c) => (
        <>
          {priceCell(v, c)}
          {storePrice.has(c.product_id) && (
            <div>
              <Tag color="blue" style={{ marginInlineEnd: 0 }}>
                门店价 {formatMoney(storePrice.get(c.product_id))}
              </Tag>
            </div>
          )}
        </>
      ),
    },
    {
      title: '数量',
      key: 'qty',
      width: 170,
      render: (_, c) => (
        <Space size={4}>
          <InputNumber
            size="small"
            min={0}
            value={c.qty}
            aria-label={`数量 ${c.product_name}`}
            onChange={(v) => {
              if (v === null) return;
              till.setLineQty(c.product_id, Number(v));
            }}
          />
          <Button size="small" icon={<DashboardOutlined />} aria-label={`称重 ${c.product_name}`} onClick={() => weigh(c)} />
        </Space>
      ),
    },
    { title: '小计', key: 'amount', align: 'right', width: 110, render: (_, c) => formatMoney(lineAmount(c)) },
    {
      title: '',
      key: 'op',
      width: 48,
      render: (_, c) => (
        <Button
          type="text"
          danger
          size="small"
          icon={<DeleteOutlined />}
          aria-label={`移除 ${c.product_name}`}
          onClick={() => till.setLineQty(c.product_id, 0)}
        />
      ),
    },
  ];

  return (
    <>
      <Space.Compact className="tq-pos-scan">
        <Input
          ref={till.scanRef}
          autoFocus
          size="large"
          prefix={<ScanOutlined />}
          placeholder="扫描或输入条码，回车加入"
          aria-label="条码"
          value={scan}
          onChange={(e) => till.setScan(e.target.value)}
          onPressEnter={() => void till.scanCode(scan)}
        />
      </Space.Compact>
      <ProductSelect
        key={till.searchKey}
        style={{ width: '100%', marginBottom: 12 }}
        placeholder="搜索商品名称 / 编码加入"
        onPick={(p) => till.pickSearched(itemOf(p))}
      />
      <Table<CartItem>
        rowKey="product_id"
        size="small"
        columns={columns}
        dataSource={charged}
        pagination={false}
        locale={{ emptyText: <Empty description="购物车为空，请扫码加入商品" /> }}
      />
      <Space className="tq-pos-cart-foot">
        <Typography.Text>
          共 {cart.length} 种，{formatQty(qty)} 件
        </Typography.Text>
        <Space>
          <Button icon={<PauseCircleOutlined />} disabled={cart.length === 0} onClick={onPark}>
            挂单
          </Button>
          <Popconfirm title="清空购物车?" onConfirm={onClear} disabled={cart.length === 0}>
            <Button danger disabled={cart.length === 0}>
              清空
            </Button>
          </Popconfirm>
        </Space>
      </Space>
    </>
  );
}
