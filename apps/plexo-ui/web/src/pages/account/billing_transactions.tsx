// The transactions of a year, page by page, with their receipts.
import { useEffect, useRef, useState } from "react";
import { capitalised, longDate, readTransactions, transactionYears, type TransactionsPage } from "../../lib/account/plus_billing";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { Section } from "./AccountParts";
import { Alert } from "./Alert";
import { utcYear } from "./billing_parts";

export function Transactions({ first }: { first: TransactionsPage }) {
  const api = useApiClient();
  const years = transactionYears(new Date());
  const [year, setYear] = useState(utcYear());
  const [page, setPage] = useState(1);
  const [shown, setShown] = useState<TransactionsPage | null>(first);
  const [failed, setFailed] = useState(false);
  const ticket = useRef(0);
  useEffect(() => {
    if (year === utcYear() && page === 1) {
      setShown(first);
      setFailed(false);
      return;
    }
    const mine = ++ticket.current;
    api.request("GET", "/api/v2/billing/transactions", { query: { page, page_size: 20, year } }).then(
      (raw) => {
        if (mine !== ticket.current) return;
        setShown(readTransactions(raw));
        setFailed(false);
      },
      () => mine === ticket.current && setFailed(true),
    );
  }, [api, year, page, first]);
  const pages = shown ? Math.ceil(shown.total / shown.page_size) : 1;
  return (
    <Section
      heading="Transactions"
      action={
        <select
          aria-label="Year"
          value={year}
          onChange={(e) => {
            setYear(Number(e.target.value));
            setPage(1);
          }}
        >
          {years.map((y) => (
            <option key={y} value={y}>
              {y}
            </option>
          ))}
        </select>
      }
    >
      {failed ? (
        <Alert tone="error">Failed to load history.</Alert>
      ) : shown && shown.transactions.length === 0 ? (
        <p>No transactions in {year}</p>
      ) : (
        <ul className="transactions">
          {shown?.transactions.map((t) => (
            <li key={t.id} data-testid="transaction">
              <span>{longDate(t.created)}</span> <span>{t.title}</span> <span>{t.card}</span>{" "}
              {t.status !== "succeeded" && <span className={t.status === "failed" ? "tone-red" : undefined}>{capitalised(t.status)}</span>} <span>{t.amount}</span>{" "}
              {t.receipt_url && <ReceiptLink url={t.receipt_url} />}
            </li>
          ))}
        </ul>
      )}
      {!failed && pages > 1 && (
        <nav aria-label="Transaction pages">
          {Array.from({ length: pages }, (_, i) => (
            <button key={i} type="button" aria-current={page === i + 1 ? "page" : undefined} onClick={() => setPage(i + 1)}>
              {i + 1}
            </button>
          ))}
        </nav>
      )}
    </Section>
  );
}

function ReceiptLink({ url }: { url: string }) {
  const { openUrl } = useFrame();
  return (
    <a
      href={url}
      target="_blank"
      rel="noreferrer"
      onClick={(e) => {
        e.preventDefault();
        openUrl?.(url);
      }}
    >
      Receipt
    </a>
  );
}
