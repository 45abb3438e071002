import { Button, Popconfirm, Space } from 'antd';

/**
 * A list row's 详情, 编辑 and 删除 links; the delete is asked first, naming the row. A link whose
 * handler is not given is left out.
 */
export function RowActions({
  name,
  onDetail,
  onEdit,
  onRemove,
}: {
  name: string;
  onDetail?: () => void;
  onEdit?: () => void;
  /** Its promise, when it gives one, keeps the confirmation busy until it settles. */
  onRemove: () => unknown;
}) {
  return (
    <Space size="small">
      {onDetail && (
        <Button type="link" size="small" onClick={onDetail}>
          详情
        </Button>
      )}
      {onEdit && (
        <Button type="link" size="small" onClick={onEdit}>
          编辑
        </Button>
      )}
      <Popconfirm title={`确认删除「${name}」？`} onConfirm={onRemove}>
        <Button type="link" size="small" danger>
          删除
        </Button>
      </Popconfirm>
    </Space>
  );
}
