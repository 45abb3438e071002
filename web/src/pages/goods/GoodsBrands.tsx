import { createBrand, deleteBrand, listBrands, updateBrand, type Brand } from '../../api/product';
import NamedListPage, { type NamedListConfig } from '../../components/NamedListPage';

const config: NamedListConfig<Brand> = {
  title: '品牌管理',
  nameKey: 'brand_name',
  stampKind: 'brand',
  nameLabel: '品牌名称',
  noun: '品牌',
  requiredMessage: '请输入品牌名称',
  list: listBrands,
  create: (b) => createBrand(b as { brand_name: string; sort_order: number }),
  update: (id, b) => updateBrand(id, b as { brand_name: string; sort_order: number }),
  remove: deleteBrand,
};

export default function GoodsBrands() {
  return <NamedListPage config={config} />;
}
