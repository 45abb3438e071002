import { App, Button, Descriptions, Divider, Drawer, Empty, Image, Input, List, Popconfirm, Space, Spin, Tag, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { addBarcode, deleteBarcode, getProduct, type ProductDetail } from '../../api/product';
import { orDash, ProductStatusTag } from '../../components/tags';
import { formatMoney } from '../../utils/format';
import { showStamp } from '../../utils/time';
import { BARCODE_TYPE_NAMES } from '../../utils/names';

export default function ProductDetailDrawer({ productId, onClose }: { productId: string | null; onClose: () => void }) {
  const { message } = App.useApp();
  const [detail, setDetail] = useState<ProductDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [code, setCode] = useState('');

  const load = useCallback(
    async (id: string, refresh: boolean) => {
      setLoading(true);
      try {
        const res = await getProduct(id);
        setDetail(res.data ?? null);
      } catch (err) {
        if (refresh) message.warning('刷新商品详情失败');
        else message.error(errorText(err, '加载详情失败'));
      } finally {
        setLoading(false);
      }
    },
    [message],
  );

  useEffect(() => {
    setDetail(null);
    setCode('');
    if (productId) void load(productId, false);
  }, [productId, load]);

  const add = async () => {
    const text = code.trim();
    if (!productId || !text) return;
    try {
      await addBarcode(productId, text);
      message.success('条码添加成功');
      setCode('');
      void load(productId, true);
    } catch (err) {
      message.error(errorText(err, '添加失败'));
    }
  };

  const remove = async (barcodeId: string) => {
    if (!productId) return;
    try {
      await deleteBarcode(productId, barcodeId);
      message.success('条码已删除');
      void load(productId, true);
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const p = detail?.product;
  const barcodes = detail?.barcodes ?? [];
  const images = detail?.images ?? [];

  return (
    <Drawer open={!!productId} onClose={onClose} width={520} title="商品详情">
      <Spin spinning={loading}>
        {p && (
          <Descriptions column={2} size="small" bordered>
            <Descriptions.Item label="编码">{p.product_code}</Descriptions.Item>
            <Descriptions.Item label="名称">{p.product_name}</Descriptions.Item>
            <Descriptions.Item label="规格">{orDash(p.spec)}</Descriptions.Item>
            <Descriptions.Item label="状态">
              <ProductStatusTag value={p.status} />
            </Descriptions.Item>
            <Descriptions.Item label="成本价">{formatMoney(p.cost_price)}</Descriptions.Item>
            <Descriptions.Item label="零售价">{formatMoney(p.retail_price)}</Descriptions.Item>
            <Descriptions.Item label="会员价">{formatMoney(p.member_price)}</Descriptions.Item>
            <Descriptions.Item label="批发价">{formatMoney(p.wholesale_price)}</Descriptions.Item>
            <Descriptions.Item label="最低库存">{p.min_stock ?? 0}</Descriptions.Item>
            <Descriptions.Item label="最高库存">{p.max_stock ?? 0}</Descriptions.Item>
            <Descriptions.Item label="创建时间" span={2}>
              {showStamp('product', 'created_at', p.created_at)}
            </Descriptions.Item>
          </Descriptions>
        )}
        <Divider orientation="left">条码管理</Divider>
        {barcodes.length === 0 ? (
          <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="暂无条码" />
        ) : (
          <List
            size="small"
            dataSource={barcodes}
            renderItem={(b) => (
              <List.Item
                actions={[
                  <Popconfirm key="del" title="删除此条码?" onConfirm={() => remove(b.id)}>
                    <Button type="link" size="small" danger>
                      删除
                    </Button>
                  </Popconfirm>,
                ]}
              >
                <Space>
                  <Typography.Text copyable>{b.barcode}</Typography.Text>
                  {b.barcode_type ? <Tag title={b.barcode_type}>{BARCODE_TYPE_NAMES[b.barcode_type] ?? b.barcode_type}</Tag> : null}
                </Space>
              </List.Item>
            )}
          />
        )}
        <Space.Compact className="tq-above-s" style={{ width: '100%' }}>
          <Input placeholder="输入新条码" value={code} onChange={(e) => setCode(e.target.value)} onPressEnter={add} />
          <Button type="primary" disabled={!code.trim()} onClick={add}>
            添加
          </Button>
        </Space.Compact>
        {images.length > 0 && (
          <>
            <Divider orientation="left">商品图片</Divider>
            <Image.PreviewGroup>
              <Space wrap>
                {images.map((img) => (
                  <Image key={img.id} src={img.image_url} width={96} />
                ))}
              </Space>
            </Image.PreviewGroup>
          </>
        )}
      </Spin>
    </Drawer>
  );
}
