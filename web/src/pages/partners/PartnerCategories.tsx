import {
  createPartnerCategory,
  deletePartnerCategory,
  listPartnerCategories,
  updatePartnerCategory,
  type PartnerCategory,
} from '../../api/partner';
import NamedListPage, { type NamedListConfig } from '../../components/NamedListPage';

type Body = { category_name: string; sort_order: number };

const config: NamedListConfig<PartnerCategory> = {
  title: '往来分类',
  nameKey: 'category_name',
  stampKind: 'partner_category',
  nameLabel: '分类名称',
  noun: '分类',
  requiredMessage: '请输入',
  list: listPartnerCategories,
  create: (b) => createPartnerCategory(b as Body),
  update: (id, b) => updatePartnerCategory(id, b as Body),
  remove: deletePartnerCategory,
};

export default function PartnerCategories() {
  return <NamedListPage config={config} />;
}
