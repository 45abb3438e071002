import { App, Button, Empty, Modal, Space, Spin, Table } from 'antd';
import { useEffect, useState } from 'react';
import { getDocument, type DocLine, type DocWithLines } from '../../api/document';
import { errorText } from '../../api/errors';
import { exportDocumentWorkbook, openDocumentPrint } from '../../api/transfer';
import { orDash } from '../../components/tags';
import { formatMoney, formatQty } from '../../utils/format';
import { docTotals, partnerWordSpaced, STATUS_DETAIL_COLORS, statusLabel, SUBTITLES, typeLabel } from './docLogic';
import './document.css';

/** The paper-style view of one document, opened by 详情. */
export default function DocumentDetail({ docNo, onClose }: { docNo: string | null; onClose: () => void }) {
  const { message } = App.useApp();
  const [doc, setDoc] = useState<DocWithLines | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    setDoc(null);
    if (!docNo) return;
    let alive = true;
    setLoading(true);
    getDocument(docNo)
      .then((r) => alive && setDoc(r.data ?? null))
      .catch((err) => alive && message.error(errorText(err, '加载失败')))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [docNo, message]);

  const lines = doc?.lines ?? [];
  const totals = docTotals(lines);
  const colors = STATUS_DETAIL_COLORS[Number(doc?.status)] ?? STATUS_DETAIL_COLORS[0];

  return (
    <Modal
      open={!!docNo}
      onCancel={onClose}
      width={780}
      title={null}
      footer={
        doc ? (
          <Space>
            <Button
              onClick={() => openDocumentPrint(doc.doc_no).catch((err) => message.error(errorText(err, '打印失败')))}
            >
              打印
            </Button>
            <Button
              onClick={() =>
                exportDocumentWorkbook(doc.doc_no)
                  .then(() => message.success('导出成功'))
                  .catch((err) => message.error(errorText(err, '导出失败')))
              }
            >
              导出 Excel
            </Button>
          </Space>
        ) : null
      }
    >
      <Spin spinning={loading}>
        {doc && (
          <div className="tq-paper">
            <div className="tq-paper-head">
              <div>
                <div className="tq-paper-title">{typeLabel(doc.doc_type)}</div>
                <div className="tq-paper-sub">{SUBTITLES[doc.doc_type] ?? ''}</div>
              </div>
              <div className="tq-paper-no">
                <div>单据编号</div>
                <strong>{doc.doc_no}</strong>
              </div>
            </div>
            <div className="tq-paper-fields">
              <div>
                <span className="tq-paper-label">{partnerWordSpaced(doc.doc_type)}</span>
                {orDash(doc.partner_name)}
              </div>
              <div>
                <span className="tq-paper-label">日  期</span>
                {doc.doc_date}
              </div>
              <div>
                <span className="tq-paper-label">仓  库</span>
                {orDash(doc.warehouse_name)}
              </div>
              <div>
                <span className="tq-paper-label">状  态</span>
                <span className="tq-paper-status" style={colors}>
                  {statusLabel(doc.status)}
                </span>
              </div>
              {doc.remark ? (
                <div style={{ gridColumn: '1 / -1' }}>
                  <span className="tq-paper-label">备  注</span>
                  {doc.remark}
                </div>
              ) : null}
            </div>
            <Table<DocLine>
              size="small"
              rowKey={(l) => String(l.id ?? l.line_no)}
              pagination={false}
              dataSource={lines}
              locale={{ emptyText: <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="无明细" /> }}
              columns={[
                { title: '行', dataIndex: 'line_no', width: 50 },
                { title: '商品名称', dataIndex: 'product_name', render: orDash },
                { title: '规格', dataIndex: 'spec', render: orDash },
                { title: '数量', dataIndex: 'qty', align: 'right', render: formatQty },
                { title: '单价', dataIndex: 'price', align: 'right', render: formatMoney },
                { title: '金额', dataIndex: 'amount', align: 'right', render: formatMoney },
              ]}
            />
            <div className="tq-paper-totals">
              <span>
                合计数量 <strong>{formatQty(totals.qty)}</strong>
              </span>
              <span>
                合计金额 <strong>¥{formatMoney(doc.total_amount ?? totals.amount)}</strong>
              </span>
            </div>
          </div>
        )}
      </Spin>
    </Modal>
  );
}
