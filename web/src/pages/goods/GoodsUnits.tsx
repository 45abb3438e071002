import { createUnit, deleteUnit, listUnits, updateUnit, type Unit } from '../../api/product';
import NamedListPage, { type NamedListConfig } from '../../components/NamedListPage';

const config: NamedListConfig<Unit> = {
  title: '单位管理',
  nameKey: 'unit_name',
  stampKind: 'unit',
  nameLabel: '单位名称',
  noun: '单位',
  requiredMessage: '请输入单位名称',
  list: listUnits,
  create: (b) => createUnit(b as { unit_name: string; sort_order: number }),
  update: (id, b) => updateUnit(id, b as { unit_name: string; sort_order: number }),
  remove: deleteUnit,
};

export default function GoodsUnits() {
  return <NamedListPage config={config} />;
}
