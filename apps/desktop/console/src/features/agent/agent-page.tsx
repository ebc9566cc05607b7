import { useCallback, useEffect, useRef, useState } from 'react';
import { rejectionText } from '@/lib/native-bridge';
import { EmptyState } from '@/components/empty-state';
import { readMirrorRecord } from '@/lib/session/session-mirror';
import {
  getVelmoraEndpoint,
  getVelmoraStatus,
  listenVelmora,
  startVelmoraRuntime,
  type DownloadProgress,
  type VelmoraStatus,
} from './velmora-runtime';

type RuntimeView =
  | { kind: 'no-token' }
  | { kind: 'starting'; progress?: DownloadProgress }
  | { kind: 'failed'; message: string }
  | { kind: 'ready' };

function RetryIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d="M13 8a5 5 0 1 1-1.5-3.5M13 2v3h-3" fill="none" stroke="currentColor" strokeWidth="1.6" />
    </svg>
  );
}

function StartFailure({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div className="agent-failure" role="alert">
      <h2>AI 助手启动失败</h2>
      <p className="agent-failure-message">{message}</p>
      {message.includes('not found') && (
        <div className="agent-hint">
          <p>💡 manifest 端点未注册或无可用版本</p>
          <p>请确认本机已安装 velmora runtime 宿主程序，且后端已发布可用的 agent manifest。</p>
        </div>
      )}
      <button type="button" onClick={onRetry}>
        <RetryIcon /> 重试
      </button>
    </div>
  );
}

function useRuntime(): [RuntimeView, () => void] {
  const token = readMirrorRecord()?.accessToken ?? '';
  const orgId = readMirrorRecord()?.orgId || null;
  const [view, setView] = useState<RuntimeView>(token ? { kind: 'starting' } : { kind: 'no-token' });
  const live = useRef(true);

  const settle = useCallback(async (status: VelmoraStatus): Promise<void> => {
    if (status?.status === 'running') {
      await getVelmoraEndpoint();
      if (live.current) setView({ kind: 'ready' });
      return;
    }
    if (status?.status === 'idle' || status?.status === 'failed') {
      const started = await startVelmoraRuntime(token, orgId);
      if (started?.status === 'running') return settle(started);
    }
    if (live.current) setView({ kind: 'starting' });
  }, [token, orgId]);

  const fail = (error: unknown) => live.current && setView({ kind: 'failed', message: rejectionText(error) });

  useEffect(() => {
    live.current = true;
    if (!token) return;
    getVelmoraStatus().then(settle).catch(fail);
    let off: (() => void) | undefined;
    void listenVelmora(
      (progress) => live.current && setView({ kind: 'starting', progress }),
      () => void getVelmoraEndpoint().then(() => live.current && setView({ kind: 'ready' })).catch(fail),
    ).then((o) => {
      if (live.current) off = o;
      else o();
    });
    return () => {
      live.current = false;
      off?.();
    };
  }, [token, settle]);

  const retry = () => {
    setView({ kind: 'starting' });
    startVelmoraRuntime(token, orgId).then(settle).catch(fail);
  };
  return [view, retry];
}

function ChatTab() {
  const [view, retry] = useRuntime();
  switch (view.kind) {
    case 'no-token':
      return <EmptyState title="AI 助手未启动" text="登录后将自动拉起 velmora runtime" />;
    case 'failed':
      return <StartFailure message={view.message} onRetry={retry} />;
    case 'ready':
      return <EmptyState title="AI 助手" text="暂无对话" />;
    default: {
      const p = view.progress;
      return (
        <div className="agent-starting" role="status">
          <p>正在启动 AI 助手…</p>
          {p?.total ? <progress max={p.total} value={p.downloaded ?? 0} /> : null}
        </div>
      );
    }
  }
}

export function AgentPage() {
  const [tab, setTab] = useState<'chat' | 'approvals'>('chat');
  return (
    <section className="page" data-page="agent">
      <h1>AI 助手</h1>
      <div className="tabs" role="tablist">
        <button role="tab" type="button" aria-selected={tab === 'chat'} onClick={() => setTab('chat')}>
          对话
        </button>
        <button role="tab" type="button" aria-selected={tab === 'approvals'} onClick={() => setTab('approvals')}>
          审批队列
        </button>
      </div>
      {tab === 'chat' ? <ChatTab /> : <EmptyState title="暂无待审批事项" text="AI 助手提交的操作将在这里等待审批" />}
    </section>
  );
}
