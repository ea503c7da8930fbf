/*
 * Velmoria report page script.
 *
 * Draws the chart of a progress report (a line chart over time) and of a
 * ratio report (a doughnut chart with a legend) from the `result` object that
 * the report page embeds, and lets the Tab key insert a tab character in the
 * query text area of the form page.
 *
 * Needs Chart.js 1.0.2 (global `Chart`) and Underscore.js 1.8.3 (global `_`),
 * both loaded by the report page before this file. Plain browser JavaScript,
 * no build step.
 */

/* The chart drawn last (replaced by each drawing). */
var chart;

/* The palette: the n-th series or segment takes entry n modulo 12. */
var colourRGB = [
  [151, 187, 205], // blue
  [220, 220, 220], // light grey
  [70, 191, 189], // green
  [255, 76, 45], // red
  [105, 101, 111], // dark grey
  [154, 179, 105], // moss
  [253, 199, 0], // yellow
  [148, 159, 177], // grey
  [211, 191, 178], // light, earthy
  [143, 50, 52], // wine
  [183, 190, 219], // greyish blue
  [228, 139, 23] // orange
];

var shortDayNames = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"];

/* Draws the chart of `result` ({type, data}) into the canvas "chart". */
function renderChart(result) {
  Chart.defaults.global.responsive = false;
  Chart.defaults.global.pointHitDetectionRadius = 1;

  // The canvas is looked up only for the two chart types: a page of any other
  // type has no canvas, and still gets its console message.
  switch (result.type) {
    case "ratio":
      renderDoughnutChart(chartContext(), result.data);
      break;
    case "progress":
      renderLineChart(chartContext(), result.data);
      break;
    default:
      console.log("Unhandled type: " + result.type);
  }
}

/* The two-dimensional drawing context of the canvas "chart". */
function chartContext() {
  return document.getElementById("chart").getContext("2d");
}

/*
 * Line chart of a progress result: the first column is the time of each row,
 * every further column is one series.
 */
function renderLineChart(ctx, rawData) {
  // An empty result is written with null lists.
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];
  var dateColumn = _.first(columns);
  var seriesColumns = _.rest(columns);
  if (seriesColumns.length === 0) {
    // A result without rows has no columns: there is nothing to draw, and the
    // chart library cannot lay out an axis without a data set.
    return;
  }

  var labels = _.map(rows, function(row) {
    return shortDate(new Date(row[dateColumn]));
  });

  var datasets = _.map(seriesColumns, function(column, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: column,
      data: _.pluck(rows, column),
      fillColor: rgbDataToColour(rgb, 0.4),
      strokeColor: rgbDataToColour(rgb, 0.9),
      pointColor: rgbDataToColour(rgb, 0.9),
      pointHighlightFill: "#fff",
      pointHighlightStroke: "rgba(220,220,220,1)"
    };
  });

  chart = new Chart(ctx).Line({labels: labels, datasets: datasets}, {
    tooltipTemplate: "<%= datasetLabel %>: <%= value %>",
    multiTooltipTemplate: "<%= datasetLabel %>: <%= value %>",
    barValueSpacing: 5,
    barDatasetSpacing: 1,
    pointDotRadius: 5,
    pointHitDetectionRadius: 1
  });
}

/*
 * Doughnut chart of a ratio result: the first column holds the segment
 * labels, the second the values; further columns are ignored.
 */
function renderDoughnutChart(ctx, rawData) {
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];
  var labelColumn = columns[0];
  var valueColumn = columns[1];

  var segments = _.map(rows, function(row, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: row[labelColumn],
      value: row[valueColumn],
      color: rgbDataToColour(rgb, 1),
      highlight: rgbDataToColour(rgb, 0.8)
    };
  });

  chart = new Chart(ctx).Doughnut(segments, {
    animationSteps: 30,
    animationEasing: "easeOut",
    percentageInnerCutout: 45,
    // The share is the segment's angle in radians over 6.283, in percent.
    tooltipTemplate:
        "<%= label %>: <%= value %> (<%= (circumference / 6.283 * 100).toFixed(2) %>%)",
    // Labels are query results: they go into the page escaped, as text, never
    // as markup (the chart library's templates do not escape on their own).
    legendTemplate:
        "<ul class=\"<%= name.toLowerCase() %>-legend\">" +
        "<% for (var i = 0; i < segments.length; i++) { %>" +
        "<li><span class=\"block\" style=\"background-color:<%= _.escape(segments[i].fillColor) %>\"></span>" +
        "<span class=\"text\"><%= _.escape(segments[i].label) %></span></li>" +
        "<% } %></ul>"
  });

  var legend = document.getElementById("chart-legend");
  legend.innerHTML = chart.generateLegend();

  var fitLegendHeight = function() {
    legend.style.height = document.getElementById("chart-space").clientHeight + "px";
  };
  fitLegendHeight();
  window.onresize = fitLegendHeight;
}

/* Label text of a date in the browser's local time, e.g. "Sa, 08. 08. '15". */
function shortDate(d) {
  return shortDayNames[d.getDay()] + ", " + twoDigits(d.getDate()) + ". " +
      twoDigits(d.getMonth() + 1) + ". '" + String(d.getFullYear()).substring(2);
}

function twoDigits(n) {
  return n < 10 ? "0" + n : String(n);
}

/*
 * Colour text of a palette entry, "rgba(r,g,b,opacity)"; a missing or zero
 * opacity counts as 1.
 */
function rgbDataToColour(rgbDat, opacity) {
  return "rgba(" + rgbDat[0] + "," + rgbDat[1] + "," + rgbDat[2] + "," + (opacity || 1) + ")";
}

/*
 * Makes the Tab key insert a tab character in the first text area of the page
 * (replacing any selection) instead of moving the focus away.
 */
function allowTextareaTabs() {
  var textarea = document.getElementsByTagName("textarea")[0];
  if (!textarea) {
    return;
  }
  textarea.addEventListener("keydown", function(e) {
    if (e.keyCode !== 9) {
      return;
    }
    var start = this.selectionStart;
    var end = this.selectionEnd;
    this.value = this.value.substring(0, start) + "\t" + this.value.substring(end);
    this.selectionStart = this.selectionEnd = start + 1;
    e.preventDefault();
  });
}
