import { Form, Input, InputNumber, Space, Switch, Tag } from 'antd';
import { createLevel, deleteLevel, listLevels, updateLevel, type LevelBody, type MemberLevel } from '../../api/member';
import ListFormPage, { type ListFormConfig } from '../../components/ListFormPage';
import { formatMoney } from '../../utils/format';
import { discountText } from './memberLogic';

interface LevelForm {
  level_name: string;
  min_amount: number;
  discount_rate: number;
  points_rate: number;
  auto_upgrade: boolean;
  auto_downgrade: boolean;
  sort_order: number;
}

const EMPTY: LevelForm = {
  level_name: '',
  min_amount: 0,
  discount_rate: 1000,
  points_rate: 1,
  auto_upgrade: false,
  auto_downgrade: false,
  sort_order: 0,
};

/** The form's values as the server's body; switches become 0/1. */
export function levelBody(v: LevelForm): LevelBody {
  return {
    level_name: v.level_name.trim(),
    min_amount: Number(v.min_amount) || 0,
    discount_rate: Math.round(Number(v.discount_rate) || 0),
    points_rate: Number(v.points_rate) || 0,
    auto_upgrade: v.auto_upgrade ? 1 : 0,
    auto_downgrade: v.auto_downgrade ? 1 : 0,
    sort_order: Math.round(Number(v.sort_order) || 0),
  };
}

const yesNo = (v: unknown) => (Number(v) === 1 ? <Tag color="green">是</Tag> : <Tag>否</Tag>);

const config: ListFormConfig<MemberLevel, LevelForm> = {
  title: '等级管理',
  addText: '新增等级',
  tableSize: 'middle',
  columns: [
    { title: '等级名称', dataIndex: 'level_name' },
    { title: '升级消费额', dataIndex: 'min_amount', align: 'right', render: (v) => `¥${formatMoney(v)}` },
    { title: '折扣', dataIndex: 'discount_rate', render: (v) => discountText(v) },
    { title: '积分倍率', dataIndex: 'points_rate', render: (v) => `${Number(v) || 0} 倍` },
    { title: '自动升级', dataIndex: 'auto_upgrade', render: yesNo },
    { title: '自动降级', dataIndex: 'auto_downgrade', render: yesNo },
    { title: '排序', dataIndex: 'sort_order' },
  ],
  actions: {
    confirm: () => ({ title: '确认删除该等级?', description: '已属于该等级的会员不会被改动。' }),
    gap: 0,
  },
  list: listLevels,
  save: (editing, v) => (editing ? updateLevel(editing.id, levelBody(v)) : createLevel(levelBody(v))),
  remove: deleteLevel,
  savedText: { created: '创建成功', updated: '修改成功' },
  formInitial: EMPTY,
  formValues: (row, rows) =>
    row
      ? {
          level_name: row.level_name,
          min_amount: row.min_amount,
          discount_rate: row.discount_rate,
          points_rate: row.points_rate,
          auto_upgrade: Number(row.auto_upgrade) === 1,
          auto_downgrade: Number(row.auto_downgrade) === 1,
          sort_order: row.sort_order,
        }
      : { ...EMPTY, sort_order: rows.length + 1 },
  dialogTitle: (editing) => (editing ? '编辑等级' : '新增等级'),
  fields: () => (
    <>
      <Form.Item label="等级名称" name="level_name" rules={[{ required: true, whitespace: true, message: '请输入等级名称' }]}>
        <Input maxLength={50} />
      </Form.Item>
      <Form.Item label="升级消费额" name="min_amount">
        <InputNumber min={0} precision={2} style={{ width: '100%' }} addonBefore="¥" />
      </Form.Item>
      <Form.Item label="折扣率(千分比，1000 为不打折)" name="discount_rate">
        <InputNumber min={0} max={1000} precision={0} style={{ width: '100%' }} />
      </Form.Item>
      <Form.Item label="积分倍率(每消费 1 元获得的积分)" name="points_rate">
        <InputNumber min={0} step={0.5} style={{ width: '100%' }} />
      </Form.Item>
      <Space size="large">
        <Form.Item label="自动升级" name="auto_upgrade" valuePropName="checked">
          <Switch />
        </Form.Item>
        <Form.Item label="自动降级" name="auto_downgrade" valuePropName="checked">
          <Switch />
        </Form.Item>
        <Form.Item label="排序" name="sort_order">
          <InputNumber precision={0} />
        </Form.Item>
      </Space>
    </>
  ),
};

export default function MemberLevels() {
  return <ListFormPage config={config} />;
}
