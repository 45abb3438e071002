import { DeleteOutlined, MinusOutlined, PlusOutlined } from '@ant-design/icons';
import {
  App,
  Badge,
  Button,
  Card,
  Col,
  Empty,
  Input,
  InputNumber,
  List,
  Popconfirm,
  Row,
  Segmented,
  Select,
  Space,
  Spin,
  Tag,
  Tooltip,
  Typography,
} from 'antd';
import dayjs from 'dayjs';
import { useEffect, useMemo, useRef, useState } from 'react';
import { auditDocument, createDocument } from '../../api/document';
import { errorText } from '../../api/errors';
import { getCategoryTree, getLastPurchasePrice, listProducts, type CategoryNode, type Product } from '../../api/product';
import PartnerSelect from '../../components/PartnerSelect';
import { itemsOf, rowsOf } from '../../components/usePagedList';
import { formatMoney, formatQty } from '../../utils/format';
import {
  addToCart,
  buildDocBody,
  cartLineBody,
  defaultPrice,
  docTotals,
  lastPriceToast,
  lineAmount,
  MALL_TYPES,
  partnerTypesFor,
  partnerWord,
  setCartQty,
  typeLabel,
  wantsLastPurchasePrice,
  type CartLine,
} from './docLogic';
import { useDocOptions } from './useDocOptions';
import './document.css';
import { TONE } from '../../utils/tones';
import { flatCategories, subtreeIds } from './categoryTree';

export interface DocumentMallProps {
  docType: string;
  title: string;
}

/** The shopping-style entry: pick products as cards into a cart, then save or submit the document. */
export default function DocumentMall({ docType: initialType, title }: DocumentMallProps) {
  const { message } = App.useApp();
  const [docType, setDocType] = useState(initialType);
  const [tree, setTree] = useState<CategoryNode[]>([]);
  const [category, setCategory] = useState<string>('all');
  const [keyword, setKeyword] = useState('');
  const [products, setProducts] = useState<Product[]>([]);
  const [loading, setLoading] = useState(false);
  const [cart, setCart] = useState<CartLine[]>([]);
  const [partner, setPartner] = useState<{ id: string; name: string } | null>(null);
  const [warehouseId, setWarehouseId] = useState<string | undefined>(undefined);
  const [remark, setRemark] = useState('');
  const [saving, setSaving] = useState(false);
  const { warehouses, settings } = useDocOptions();
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const cartRef = useRef(cart);
  cartRef.current = cart;

  useEffect(() => {
    getCategoryTree()
      .then((r) => setTree(rowsOf(r.data)))
      .catch((err) => message.error(errorText(err, '加载分类失败')));
  }, [message]);

  useEffect(() => {
    let alive = true;
    setLoading(true);
    listProducts({ page: 1, page_size: 200, keyword })
      .then((r) => alive && setProducts(itemsOf(r.data)))
      .catch((err) => alive && message.error(errorText(err, '搜索商品失败')))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [keyword, message]);

  const activeWarehouses = useMemo(() => warehouses.filter((w) => Number(w.is_active) === 1), [warehouses]);
  useEffect(() => {
    if (warehouseId) return;
    const def = activeWarehouses.find((w) => Number(w.is_default) === 1);
    if (def) setWarehouseId(def.id);
  }, [activeWarehouses, warehouseId]);

  const shown = useMemo(() => {
    if (category === 'all') return products;
    const ids = subtreeIds(tree, category);
    return products.filter((p) => p.category_id && ids.has(p.category_id));
  }, [products, tree, category]);

  const switchType = (t: string) => {
    if (t === docType) return;
    if (cart.length > 0) {
      setCart([]);
      message.info('切换单据类型后购物车已清空');
    }
    setPartner(null);
    setDocType(t);
  };

  const add = (p: Product) => {
    const line: CartLine = {
      product_id: p.id,
      product_code: p.product_code,
      product_name: p.product_name,
      spec: p.spec ?? '',
      qty: 1,
      price: defaultPrice(p, docType, settings),
      cost_price: Number(p.cost_price) || 0,
    };
    const isNew = !cart.some((l) => l.product_id === p.id);
    setCart((c) => addToCart(c, line));
    if (!isNew || !wantsLastPurchasePrice(docType, settings)) return;
    getLastPurchasePrice(p.id, warehouseId)
      .then((r) => {
        const last = r.data;
        if (!last?.found || !(Number(last.cost_price) > 0)) return;
        if (!cartRef.current.some((l) => l.product_id === p.id)) return;
        setCart((c) =>
          c.map((l) => (l.product_id === p.id ? { ...l, price: last.cost_price, cost_price: last.cost_price } : l)),
        );
        message.info(lastPriceToast(last.cost_price, last.doc_no));
      })
      .catch((err) => console.warn('last purchase price', err));
  };

  const save = async (status: 0 | 1) => {
    if (cart.length === 0) {
      message.warning('请添加商品');
      return;
    }
    const wh = activeWarehouses.find((w) => w.id === warehouseId);
    const built = buildDocBody(
      docType,
      {
        doc_date: dayjs().format('YYYY-MM-DD'),
        partner_id: partner?.id,
        partner_name: partner?.name ?? '',
        warehouse_id: wh?.id,
        warehouse_name: wh?.warehouse_name ?? '',
        remark,
      },
      cart.map(cartLineBody),
      status,
      '请添加商品',
    );
    if ('error' in built) {
      message.warning(built.error);
      return;
    }
    setSaving(true);
    try {
      const res = await createDocument(built.body);
      if (status === 0) {
        message.success('保存草稿成功');
      } else {
        const no = res.data?.doc_no;
        if (no) {
          try {
            await auditDocument(no);
            message.success('提交并审核成功');
          } catch (err) {
            message.warning(`单据已保存，但审核失败: ${errorText(err, '请到列表手动审核')}`);
          }
        } else {
          message.success('提交成功');
        }
      }
      setCart([]);
      setRemark('');
      setPartner(null);
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const inCart = (id: string) => cart.find((l) => l.product_id === id)?.qty ?? 0;
  const totals = docTotals(cart);
  const word = partnerWord(docType);

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          {title}
        </Typography.Title>
        <Segmented
          value={docType}
          onChange={(v) => switchType(String(v))}
          options={MALL_TYPES.map((t) => ({ value: t, label: typeLabel(t) }))}
        />
      </Space>
      <div className="tq-mall">
        <div className="tq-mall-goods">
          <Space wrap className="tq-below-m">
            <Tag.CheckableTag checked={category === 'all'} onChange={() => setCategory('all')}>
              全部
            </Tag.CheckableTag>
            {flatCategories(tree).map((c) => (
              <Tag.CheckableTag key={c.id} checked={category === c.id} onChange={() => setCategory(c.id)}>
                {c.category_name}
              </Tag.CheckableTag>
            ))}
          </Space>
          <Input.Search
            allowClear
            placeholder="搜索商品编码/名称"
            style={{ marginBottom: 12 }}
            onChange={(e) => {
              const text = e.target.value;
              clearTimeout(timer.current);
              timer.current = setTimeout(() => setKeyword(text.trim()), 300);
            }}
          />
          <Spin spinning={loading}>
            {shown.length === 0 ? (
              <Empty description="暂无商品" />
            ) : (
              <Row gutter={[12, 12]}>
                {shown.map((p) => (
                  <Col key={p.id} xs={12} md={8} xl={6}>
                    <Badge count={inCart(p.id)} offset={[-8, 8]}>
                      <Card size="small" hoverable className="tq-mall-card" onClick={() => add(p)}>
                        <Typography.Text strong ellipsis>
                          {p.product_name}
                        </Typography.Text>
                        <div style={{ color: 'var(--tq-faint)', fontSize: 12 }}>{p.spec || '-'}</div>
                        <div style={{ color: TONE.price }}>¥{formatMoney(defaultPrice(p, docType, settings))}</div>
                      </Card>
                    </Badge>
                  </Col>
                ))}
              </Row>
            )}
          </Spin>
        </div>
        <Card className="tq-mall-cart" size="small" title={typeLabel(docType)}>
          <Space direction="vertical" className="tq-stack">
            <PartnerSelect
              key={docType}
              types={partnerTypesFor(docType)}
              limit={200}
              value={partner?.id}
              currentName={partner?.name}
              placeholder={`请选择${word}`}
              style={{ width: '100%' }}
              onChange={setPartner}
            />
            <Select
              style={{ width: '100%' }}
              placeholder="请选择仓库"
              value={warehouseId}
              onChange={setWarehouseId}
              options={activeWarehouses.map((w) => ({ value: w.id, label: w.warehouse_name }))}
            />
            {cart.length === 0 ? (
              <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="点击左侧商品添加" />
            ) : (
              <List
                size="small"
                dataSource={cart}
                renderItem={(l) => (
                  <List.Item>
                    <div style={{ width: '100%' }}>
                      <Space className="tq-spread">
                        <Typography.Text ellipsis style={{ maxWidth: 220 }}>
                          {l.product_name}
                        </Typography.Text>
                        <Button
                          type="link"
                          size="small"
                          danger
                          icon={<DeleteOutlined />}
                          onClick={() => setCart((c) => setCartQty(c, l.product_id, 0))}
                        >
                          删除
                        </Button>
                      </Space>
                      <Space className="tq-spread">
                        <Tooltip title="点击修改单价">
                          <InputNumber
                            size="small"
                            min={0}
                            step={0.01}
                            prefix="¥"
                            value={l.price}
                            style={{ width: 110 }}
                            onChange={(v) =>
                              setCart((c) =>
                                c.map((x) => (x.product_id === l.product_id ? { ...x, price: Number(v ?? 0) } : x)),
                              )
                            }
                          />
                        </Tooltip>
                        <Space.Compact size="small">
                          <Button
                            icon={<MinusOutlined />}
                            onClick={() => setCart((c) => setCartQty(c, l.product_id, l.qty - 1))}
                          />
                          <InputNumber
                            size="small"
                            value={l.qty}
                            style={{ width: 64 }}
                            onChange={(v) => setCart((c) => setCartQty(c, l.product_id, Number(v ?? 0)))}
                          />
                          <Button
                            icon={<PlusOutlined />}
                            onClick={() => setCart((c) => setCartQty(c, l.product_id, l.qty + 1))}
                          />
                        </Space.Compact>
                        <span>¥{formatMoney(lineAmount(l.qty, l.price))}</span>
                      </Space>
                    </div>
                  </List.Item>
                )}
              />
            )}
            {cart.length > 0 && (
              <Popconfirm title="确定清空所有明细？" onConfirm={() => setCart([])}>
                <Button size="small">清空</Button>
              </Popconfirm>
            )}
            <Input.TextArea
              rows={2}
              placeholder="备注（选填）"
              value={remark}
              onChange={(e) => setRemark(e.target.value)}
            />
            <Space className="tq-spread">
              <span>
                合计 {formatQty(totals.qty)} 件
                <strong style={{ marginLeft: 12, color: TONE.price }}>¥{formatMoney(totals.amount)}</strong>
              </span>
              <Space>
                <Button loading={saving} onClick={() => save(0)}>
                  草稿
                </Button>
                <Button type="primary" loading={saving} onClick={() => save(1)}>
                  提交单据
                </Button>
              </Space>
            </Space>
          </Space>
        </Card>
      </div>
    </Card>
  );
}
