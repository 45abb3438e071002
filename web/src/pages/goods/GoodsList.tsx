import { App, Button, Card, Popconfirm, Space, Table, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  deleteProduct,
  getCategoryTree,
  listBrands,
  listDeletedProducts,
  listProducts,
  listUnits,
  purgeProduct,
  restoreProduct,
  type Product,
} from '../../api/product';
import { getMyTenant } from '../../api/settings';
import { listWarehouses, type Warehouse } from '../../api/warehouse';
import { backfillPinyin, exportProducts, importProducts } from '../../api/transfer';
import CsvTransferButtons from '../../components/CsvTransferButtons';
import { RowActions } from '../../components/RowActions';
import SearchBox from '../../components/SearchBox';
import { orDash, ProductStatusTag } from '../../components/tags';
import { rowsOf, usePagedList } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import ProductDetailDrawer from './ProductDetailDrawer';
import ProductFormModal, { type ProductOptions } from './ProductFormModal';
import { flattenCategoryTree } from './productLogic';

const byNumber = (k: keyof Product) => (a: Product, b: Product) => Number(a[k] ?? 0) - Number(b[k] ?? 0);

/** Loads the form's option lists; each list stands on its own so one refusal does not blank the others. */
function useProductOptions(): ProductOptions {
  const { message } = App.useApp();
  const [opts, setOpts] = useState<ProductOptions>({
    categories: [],
    brands: [],
    units: [],
    warehouses: [],
    booksOpened: false,
  });
  useEffect(() => {
    let alive = true;
    let warned = false;
    const warn = () => {
      if (!warned && alive) {
        warned = true;
        message.warning('加载选项数据失败');
      }
    };
    const put = (patch: Partial<ProductOptions>) => alive && setOpts((o) => ({ ...o, ...patch }));
    getCategoryTree()
      .then((r) => put({ categories: flattenCategoryTree(rowsOf(r.data)) }))
      .catch(warn);
    listBrands()
      .then((r) => put({ brands: rowsOf(r.data).map((b) => ({ value: b.id, label: b.brand_name })) }))
      .catch(warn);
    listUnits()
      .then((r) => put({ units: rowsOf(r.data).map((u) => ({ value: u.id, label: u.unit_name })) }))
      .catch(warn);
    listWarehouses()
      .then((r) => put({ warehouses: rowsOf<Warehouse>(r.data) }))
      .catch(warn);
    getMyTenant()
      .then((r) => put({ booksOpened: Number(r.data?.is_opened) === 1 }))
      .catch(warn);
    return () => {
      alive = false;
    };
  }, [message]);
  return opts;
}

function ProductTable({ onBin }: { onBin: () => void }) {
  const { message } = App.useApp();
  const options = useProductOptions();
  const list = usePagedList((q) => listProducts(q), '加载失败');
  const [editing, setEditing] = useState<Product | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [detailId, setDetailId] = useState<string | null>(null);

  const remove = async (p: Product) => {
    try {
      await deleteProduct(p.id);
      message.success('已移入回收站');
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const columns: ColumnsType<Product> = [
    { title: '商品编码', dataIndex: 'product_code' },
    {
      title: '商品名称',
      dataIndex: 'product_name',
      sorter: (a, b) => a.product_name.localeCompare(b.product_name, 'zh-CN'),
    },
    { title: '规格', dataIndex: 'spec', render: orDash },
    { title: '成本价', dataIndex: 'cost_price', sorter: byNumber('cost_price'), render: formatMoney },
    { title: '零售价', dataIndex: 'retail_price', sorter: byNumber('retail_price'), render: formatMoney },
    { title: '会员价', dataIndex: 'member_price', sorter: byNumber('member_price'), render: formatMoney },
    { title: '状态', dataIndex: 'status', render: (v) => <ProductStatusTag value={v} /> },
    {
      title: '操作',
      key: 'op',
      render: (_, p) => (
        <RowActions
          name={p.product_name}
          onDetail={() => setDetailId(p.id)}
          onEdit={() => {
            setEditing(p);
            setFormOpen(true);
          }}
          onRemove={() => remove(p)}
        />
      ),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          商品管理
        </Typography.Title>
        <Space wrap>
          <SearchBox placeholder="搜索商品" onSearch={list.setKeyword} />
          <Button
            type="primary"
            onClick={() => {
              setEditing(null);
              setFormOpen(true);
            }}
          >
            新增商品
          </Button>
          <CsvTransferButtons
            onExport={() => exportProducts(list.query.keyword)}
            onImport={importProducts}
            onImported={() => void list.reload()}
          />
          <Popconfirm
            title="按名称重新生成全部商品和往来单位的拼音简码？"
            onConfirm={async () => {
              try {
                const r = await backfillPinyin();
                message.success(`拼音回填完成：商品 ${r.data?.products_updated ?? 0} 条，往来单位 ${r.data?.partners_updated ?? 0} 条`);
                void list.reload();
              } catch (err) {
                message.error(errorText(err, '拼音回填失败'));
              }
            }}
          >
            <Button>拼音回填</Button>
          </Popconfirm>
          <Button onClick={onBin}>回收站</Button>
        </Space>
      </Space>
      <Table<Product>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <ProductFormModal
        open={formOpen}
        product={editing}
        options={options}
        onClose={() => setFormOpen(false)}
        onSaved={() => {
          setFormOpen(false);
          void list.reload();
        }}
      />
      <ProductDetailDrawer productId={detailId} onClose={() => setDetailId(null)} />
    </Card>
  );
}

function RecycleBin({ onBack }: { onBack: () => void }) {
  const { message } = App.useApp();
  const list = usePagedList((q) => listDeletedProducts(q), '加载回收站失败');

  const act = async (fn: () => Promise<unknown>, ok: string, fallback: string) => {
    try {
      await fn();
      message.success(ok);
      void list.reload();
    } catch (err) {
      message.error(errorText(err, fallback));
    }
  };

  const columns: ColumnsType<Product> = [
    { title: '商品编码', dataIndex: 'product_code' },
    { title: '商品名称', dataIndex: 'product_name' },
    { title: '规格', dataIndex: 'spec', render: orDash },
    { title: '零售价', dataIndex: 'retail_price', render: formatMoney },
    {
      title: '操作',
      key: 'op',
      render: (_, p) => (
        <Space size="small">
          <Popconfirm
            title={`确认恢复「${p.product_name}」？`}
            onConfirm={() => act(() => restoreProduct(p.id), '已恢复', '恢复失败')}
          >
            <Button type="link" size="small">
              恢复
            </Button>
          </Popconfirm>
          <Popconfirm
            title={`确认彻底删除「${p.product_name}」？此操作不可撤销！`}
            okButtonProps={{ danger: true }}
            onConfirm={() => act(() => purgeProduct(p.id), '已彻底删除', '删除失败')}
          >
            <Button type="link" size="small" danger>
              彻底删除
            </Button>
          </Popconfirm>
        </Space>
      ),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          回收站
        </Typography.Title>
        <Space wrap>
          <SearchBox placeholder="搜索已删除商品" onSearch={list.setKeyword} />
          <Button onClick={onBack}>返回商品列表</Button>
        </Space>
      </Space>
      <Table<Product>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
    </Card>
  );
}

export default function GoodsList() {
  const [bin, setBin] = useState(false);
  const toBin = useCallback(() => setBin(true), []);
  const toList = useCallback(() => setBin(false), []);
  return bin ? <RecycleBin onBack={toList} /> : <ProductTable onBin={toBin} />;
}
