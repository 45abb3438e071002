import { Component, type ErrorInfo, type ReactNode } from 'react';
import { reportCrash } from '../desktop/crashReporter';
import { isRequestError } from '../api/errors';
import { isRateLimited } from '../api/limit';
import { pageNav } from '../utils/nav';
import { isChunkLoadError } from './pageLoad';
import { LoadFailed, ServerErrorPage } from './StatusPages';

interface Props {
  children: ReactNode;
  /** The boundary clears itself whenever this changes (the current path). */
  resetKey?: string;
}

interface State {
  error: Error | null;
  resetKey?: string;
}

/** A page that did not arrive (its file or data), as opposed to a page that broke while drawing. */
function isLoadFailure(error: unknown): boolean {
  return isChunkLoadError(error) || isRequestError(error) || isRateLimited(error);
}

/** Shows the error page instead of a page that failed to render, and reports the failure. */
export default class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    if (props.resetKey !== state.resetKey) return { error: null, resetKey: props.resetKey };
    return null;
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    if (isLoadFailure(error)) return;
    reportCrash(error, info.componentStack ?? undefined);
  }

  render() {
    const { error } = this.state;
    if (error && isLoadFailure(error)) {
      // A script file that failed once stays failed in this document; a fresh load fetches it anew.
      const text = isRateLimited(error) ? '请求过于频繁，请稍候再试。' : undefined;
      return <LoadFailed text={text} onRetry={() => pageNav.reload()} />;
    }
    if (error) {
      return <ServerErrorPage onRetry={() => this.setState({ error: null })} />;
    }
    return this.props.children;
  }
}
