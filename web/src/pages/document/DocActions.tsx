import { App, Button, Popconfirm, Space } from 'antd';
import { auditDocument, deleteDocument, unauditDocument, voidDocument, type DocHeader } from '../../api/document';
import { errorText } from '../../api/errors';
import { docActions } from './docLogic';

/** The row actions of a document list: detail, edit, audit, unaudit, void, delete. */
export default function DocActions({
  row,
  onDetail,
  onEdit,
  onChanged,
  unauditConfirm,
}: {
  row: DocHeader;
  onDetail: () => void;
  onEdit?: () => void;
  onChanged: () => void;
  unauditConfirm: string;
}) {
  const { message } = App.useApp();
  const can = docActions(row.status);
  const run = async (fn: () => Promise<unknown>, ok: string, fallback: string) => {
    try {
      await fn();
      message.success(ok);
      onChanged();
    } catch (err) {
      message.error(errorText(err, fallback));
    }
  };
  return (
    <Space size={0} wrap>
      <Button type="link" size="small" onClick={onDetail}>
        详情
      </Button>
      {onEdit && can.edit && (
        <Button type="link" size="small" onClick={onEdit}>
          编辑
        </Button>
      )}
      {can.audit && (
        <Popconfirm title="确认审核?" onConfirm={() => run(() => auditDocument(row.doc_no), '审核成功', '审核失败')}>
          <Button type="link" size="small">
            审核
          </Button>
        </Popconfirm>
      )}
      {can.unaudit && (
        <Popconfirm
          title={unauditConfirm}
          onConfirm={() => run(() => unauditDocument(row.doc_no), '反审核成功', '反审核失败')}
        >
          <Button type="link" size="small">
            反审核
          </Button>
        </Popconfirm>
      )}
      {can.void && (
        <Popconfirm title="确认作废?" onConfirm={() => run(() => voidDocument(row.doc_no), '作废成功', '作废失败')}>
          <Button type="link" size="small" danger>
            作废
          </Button>
        </Popconfirm>
      )}
      {can.remove && (
        <Popconfirm title="确认删除?" onConfirm={() => run(() => deleteDocument(row.doc_no), '删除成功', '删除失败')}>
          <Button type="link" size="small" danger>
            删除
          </Button>
        </Popconfirm>
      )}
    </Space>
  );
}
